// kavex-setup: the plant description tool.
//   kavex-setup build plant.toml -o gwSetup.bin [--xml config.xml]
//   kavex-setup build plant.toml --run-dir DIR [run tree options]
//   kavex-setup show gwSetup.bin [config.xml] [-o plant.toml]
//   kavex-setup check plant.toml|gwSetup.bin [config.xml]
//   kavex-setup keys
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "setuptool/PairCheck.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/PlantKeys.h"
#include "setuptool/RunTree.h"
#include "setup/reader/ReplacingFileWriter.h"
#include "system/JournalStream.h"

using namespace Gateway::SetupTool;

namespace {

const char kUsage[] =
    "usage:\n"
    "  kavex-setup build PLANT.toml -o gwSetup.bin [--xml config.xml]\n"
    "      writes the binary setup (with the XML setup in its comment block) and,\n"
    "      with --xml, the XML setup beside it\n"
    "  kavex-setup build PLANT.toml --run-dir DIR [--state-dir DIR] [--log-dir DIR]\n"
    "                    [--log-conf FILE] [--listen ADDRESS] [--log-only] [--dest-dir DIR]\n"
    "                    [--pair-side a|b]\n"
    "      writes everything kavex-gw needs to run the plant: the setup, the option\n"
    "      file DIR/kavex-gw.conf (run: kavex-gw -c DIR/kavex-gw.conf), the user\n"
    "      option file, the log configuration, the hardware description that maps\n"
    "      each serial port's line to its device, the data folders and counters;\n"
    "      a plant with a [pair] table is built once for each box of the pair,\n"
    "      --pair-side naming the box\n"
    "  kavex-setup build PLANT.toml --state-dir DIR\n"
    "      writes only the setup, the hardware description and the data folders\n"
    "  kavex-setup show gwSetup.bin [config.xml] [-o PLANT.toml]\n"
    "      prints the description of a binary setup\n"
    "  kavex-setup check PLANT.toml|gwSetup.bin [config.xml]\n"
    "      shows what the gateway makes of the setup; exit 0 only when it\n"
    "      configures every channel and the setup passes build's checks\n"
    "  kavex-setup keys\n"
    "      prints the reference of the description's keys (Markdown)\n";

bool ReadFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// A fault of the plant on standard error: under systemd (an ExecStartPre
// line) each line carries the journal's error priority, so
// `journalctl -p warning` shows it.
void Fault(const std::string& text)
{
    std::cerr << libcpp::JournalLines(2, 3, text + "\n");
}

// Writes through a temporary file that replaces path only when complete.
bool WriteFile(const std::string& path, const std::string& data)
{
    ReplacingFileWriter writer(path);
    if (writer.file() == nullptr || std::fwrite(data.data(), 1, data.size(), writer.file()) != data.size() ||
        !writer.commit()) {
        Fault("kavex-setup: " + path + ": cannot write the file");
        return false;
    }
    return true;
}

bool IsDescription(const std::string& path)
{
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".toml") == 0;
}

int Build(const std::vector<std::string>& args)
{
    std::string input, output, xml;
    RunTreeOptions tree;
    bool runTree = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (args[i] == "--xml" && i + 1 < args.size())
            xml = args[++i];
        else if (ParseRunTreeOption(args, i, tree))
            runTree = true;
        else if (input.empty() && !args[i].empty() && args[i][0] != '-')
            input = args[i];
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (input.empty() || (output.empty() && !runTree) || (runTree && tree.runDir.empty() && tree.stateDir.empty())) {
        std::cerr << kUsage;
        return 2;
    }
    BuiltPlant built;
    try {
        built = BuildPlantFile(input);
    } catch (const DescriptionError& e) {
        for (const std::string& fault : e.Faults())
            Fault(fault);
        Fault("kavex-setup: nothing written");
        return 1;
    }
    if (!output.empty() && !WriteFile(output, std::string(built.setup.begin(), built.setup.end())))
        return 1;
    if (!xml.empty() && !WriteFile(xml, built.xml))
        return 1;
    if (runTree) {
        try {
            WriteRunTree(built, tree);
        } catch (const DescriptionError& e) {
            for (const std::string& fault : e.Faults())
                Fault(fault);
            Fault("kavex-setup: no run tree written");
            return 1;
        } catch (const std::exception& e) {
            Fault(std::string("kavex-setup: ") + e.what());
            return 1;
        }
    }
    return 0;
}

int Show(const std::vector<std::string>& args)
{
    std::string input, xmlPath, output;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (input.empty())
            input = args[i];
        else if (xmlPath.empty())
            xmlPath = args[i];
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    std::string data, xml;
    if (input.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    if (!ReadFile(input, data)) {
        std::cerr << "kavex-setup: " << input << ": cannot read the file\n";
        return 1;
    }
    if (!xmlPath.empty() && !ReadFile(xmlPath, xml)) {
        std::cerr << "kavex-setup: " << xmlPath << ": cannot read the file\n";
        return 1;
    }
    std::string text;
    try {
        text = ShowSetup(Bytes(data.begin(), data.end()), xml);
    } catch (const std::exception& e) {
        std::cerr << "kavex-setup: " << input << ": " << e.what() << "\n";
        return 1;
    }
    if (output.empty()) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    return WriteFile(output, text) ? 0 : 1;
}

int Check(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2) {
        std::cerr << kUsage;
        return 2;
    }
    Bytes setup;
    std::string xml;
    std::optional<Gateway::System::MachineGrants> grants;
    PairCheckResult pairCheck;
    if (IsDescription(args[0])) {
        try {
            BuiltPlant built = BuildPlantFile(args[0]);
            // What the service's build (a run tree) refuses, check refuses.
            const std::vector<std::string> faults = SerialLineFaults(built);
            if (!faults.empty())
                throw DescriptionError(faults);
            setup = built.setup;
            xml = built.xml;
            grants = built.machineActions;
            pairCheck = CheckPair(built);
        } catch (const DescriptionError& e) {
            for (const std::string& fault : e.Faults())
                std::cerr << fault << "\n";
            return 1;
        }
    } else {
        std::string data;
        if (!ReadFile(args[0], data)) {
            std::cerr << "kavex-setup: " << args[0] << ": cannot read the file\n";
            return 1;
        }
        setup.assign(data.begin(), data.end());
    }
    if (args.size() == 2 && !ReadFile(args[1], xml)) {
        std::cerr << "kavex-setup: " << args[1] << ": cannot read the file\n";
        return 1;
    }
    try {
        const CheckResult result = CheckSetup(setup, xml, grants);
        std::cout << result.table << pairCheck.text;
        return result.configured && result.faultless && pairCheck.faultless ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "kavex-setup: " << e.what() << "\n";
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "build")
        return Build(args);
    if (command == "show")
        return Show(args);
    if (command == "check")
        return Check(args);
    if (command == "keys" && args.empty()) {
        std::cout << KeyReference();
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}
