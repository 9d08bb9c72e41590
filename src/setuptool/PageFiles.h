#pragma once
// The operator's page (every file of src/web/www: index.html, page.js ...), built
// into kavex-setup so that `build --run-dir` writes it into the run tree's
// www folder, as the package installs it.
#include <string>
#include <vector>

namespace Gateway::SetupTool {

struct EmbeddedFile {
    const char* name;
    std::string bytes;
};

const std::vector<EmbeddedFile>& PageFiles();

} // namespace Gateway::SetupTool
