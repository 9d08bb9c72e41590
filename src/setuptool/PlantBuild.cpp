// Building a binary setup file from a plant description, in three steps:
// read the description into the plant model (PlantRead), check the model
// (PlantCheck: it makes the model's records for its checks across records,
// PlantEncode), write the model's records as the setup file, with its XML
// setup (here).
#include <fstream>
#include <sstream>

#include "setuptool/PlantDescription.h"
#include "setuptool/PlantModel.h"
#include "setuptool/XmlSetupWriter.h"

namespace Gateway::SetupTool {

DescriptionError::DescriptionError(std::vector<std::string> faults)
    : std::runtime_error(faults.empty() ? std::string("description error") : faults.front()),
      m_faults(std::move(faults))
{
}

BuiltPlant WritePlant(const PlantModel& plant, SetupFileImage records)
{
    BuiltPlant built;
    const Bytes recordsOnly = records.Assemble();
    // The XML setup file starts with the XML declaration; the comment
    // block carries the document from "<Setup" on.
    const std::string document = plant.xmlSetup
                                     ? *plant.xmlSetup
                                     : WriteXmlSetup(records, plant.comments.ports, plant.comments.devices, plant.xml);
    built.xml = plant.xmlSetup ? *plant.xmlSetup : XmlDeclaration() + document;
    const std::size_t start = document.find("<Setup");
    const std::size_t end = document.rfind("</Setup>");
    const std::string embedded = start == std::string::npos || end == std::string::npos || end < start
                                     ? std::string()
                                     : document.substr(start, end + 8 - start);
    if (plant.tail) {
        records.tail = *plant.tail;
    } else {
        Gateway::Setup::Frame::Tail tail;
        tail.iec61850Texts = plant.iec61850;
        if (plant.fileSettings.commentBlock)
            tail.commentText = Gateway::Setup::Frame::WriteCommentText(records.CommentPlan(), plant.comments,
                                                                       plant.embedXml ? embedded : std::string());
        tail.blockSize = static_cast<int>(plant.fileSettings.blockSize);
        records.tail = tail.Encode(recordsOnly.size() - 2 - (records.oddByte ? 1 : 0));
    }
    const std::optional<uint32_t>& lengthWords = plant.fileSettings.lengthWords;
    built.setup = records.Assemble(lengthWords ? std::optional<uint16_t>(static_cast<uint16_t>(*lengthWords)) : std::nullopt);
    built.serialLines = plant.serialLines;
    built.machineActions = plant.machineActions;
    built.pair = plant.pair;
    if (plant.pair)
        for (const std::string& centre : plant.pair->forceCentres)
            if (const auto port = plant.portIndex.find(centre); port != plant.portIndex.end())
                built.pairCentrePorts[centre] = port->second;
    built.journal = plant.journal;
    return built;
}

BuiltPlant BuildPlant(const std::string& text, const std::string& name, const std::string& baseDir)
{
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        throw DescriptionError({name + ":" + std::to_string(begin.line) + ":" + std::to_string(begin.column) + ": " +
                                std::string(e.description())});
    }
    Faults faults;
    const PlantModel plant = ReadPlant(root, name, baseDir, faults);
    SetupFileImage records = CheckPlant(plant, faults);
    if (!faults.Empty())
        throw DescriptionError(faults.Lines());
    return WritePlant(plant, std::move(records));
}

BuiltPlant BuildPlantFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw DescriptionError({path + ": cannot read the file"});
    std::ostringstream text;
    text << in.rdbuf();
    const auto slash = path.rfind('/');
    return BuildPlant(text.str(), path, slash == std::string::npos ? std::string(".") : path.substr(0, slash));
}

} // namespace Gateway::SetupTool
