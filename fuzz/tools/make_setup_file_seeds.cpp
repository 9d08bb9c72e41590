// Writes the seed corpus of fuzz_setup_file with the test fixture builder of
// binary setup files. Build and run from the source root:
//   g++ -std=c++17 -Itests -Isrc fuzz/tools/make_setup_file_seeds.cpp \
//       tests/setup/support/SetupFileBuilder.cpp -lbz2 -o /tmp/make_setup_file_seeds
//   /tmp/make_setup_file_seeds fuzz/corpus/setup_file
#include <cstdio>
#include <string>

#include "setup/support/SetupFileBuilder.h"

using kavex::test::SetupFileBuilder;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];

    SetupFileBuilder::Default(5).WriteTo(dir + "/default5.bin");
    SetupFileBuilder::Default(14).WriteTo(dir + "/default14.bin");
    // Comment blocks of the smallest bzip2 block size: the decoder's memory
    // (and the fuzzer's time per input) grows with it.
    constexpr int kBlockSize = 1;
    SetupFileBuilder::Example(kBlockSize).WriteTo(dir + "/example.bin");

    // An older version, a modem block, GPS settings and redundancy groups.
    SetupFileBuilder older = SetupFileBuilder::Example(kBlockSize);
    older.general.setupVersion = 18500;
    older.modem = kavex::test::Bytes(64, 0x5A);
    older.general.gpsSyncEnabled = true;
    older.general.gpsPort = 1;
    older.general.redundancyGroup0Ports = 1 | (3 << 5);
    older.WriteTo(dir + "/example_older_modem.bin");

    // The XML setup of the comment block used as supplied.
    SetupFileBuilder supplied = SetupFileBuilder::Example(kBlockSize);
    supplied.general.useSuppliedXmlOnly = true;
    supplied.WriteTo(dir + "/example_supplied_xml.bin");

    // A TCP client port with its own interface and a virtual port.
    SetupFileBuilder client = SetupFileBuilder::Default(3);
    client.ports[1].protocolCode = 3;  // Modbus master
    client.ports[1].flowControlCode = 4;
    client.tcpIp.push_back({16, 1, {10, 1, 2, 3}, {10, 1, 0, 9}, 502});
    client.SetCommentText(SetupFileBuilder::Lines({"port comment"}), kBlockSize);
    client.WriteTo(dir + "/tcp_client.bin");
    return 0;
}
