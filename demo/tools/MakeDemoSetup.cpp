// Writes the demo's binary setup file from its description:
//   make_demo_setup demo/gwSetup.txt demo/gwSetup.bin
// demo/tools/make-setup builds and runs it; the file it writes is committed.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "DemoSetupDescription.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DESCRIPTION.txt SETUP.bin\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        kavex::demo::BuildDemoSetup(text.str()).WriteTo(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], e.what());
        return 1;
    }
    return 0;
}
