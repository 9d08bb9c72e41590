// Generating the XML setup tree from the setup model: the document with its
// channels, ports, devices, protocols and interfaces, and, on request, the
// "Objects" element of one protocol with value buffers and filter chains,
// plus the counting and merging of objects that share an address.
//
// Element and attribute names are matched without regard to letter case (the
// tree's rule); ids are written as decimal numbers without leading zeros.
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupStatusDi.h"
#include "setup/reader/CQv3Setup.h"
#include "setup/reader/SetupXmlElements.h"

namespace {

// Channel indexes of the board channels that are not in the channel list.
constexpr uint32_t kModuleChannelIndex = 65534;
// Both board indexes lie far beyond a normal channel list. WriteChannel builds the element id from
// them through ChannelNumber, so an auxiliary channel whose first protocol is not the formula one
// becomes "chan_65533".
constexpr uint32_t kAuxiliaryChannelIndex = 65533;

// ObjectsNode writes nothing for a setup with more object records than this.
constexpr uint32_t kMaxObjectRecordsForObjects = 300;

const log4cxx::LoggerPtr& NodeLogger()
{
    // A function-local static is set up at the first call, so the logger doesn't depend on the
    // order in which static objects of different source files are initialised.
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Setup.Node");
    return logger;
}

const log4cxx::LoggerPtr& ChannelLogger()
{
    // The dotted name makes this a child of the "Gateway.Setup.Node" logger, so it inherits that
    // logger's level unless it is given one of its own.
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Setup.Node.Channel");
    return logger;
}

const log4cxx::LoggerPtr& ObjectsLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Setup.Node.Objects");
    return logger;
}

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}

// Joins an id from a prefix and numbers: Id("dev_", 3, 1) is "dev_3_1".
std::string Id(const char* prefix, uint32_t first)
{
    return prefix + std::to_string(first);
}

std::string Id(const char* prefix, uint32_t first, uint32_t second)
{
    return Id(prefix, first) + "_" + std::to_string(second);
}


// The kind text of an object in ids and "type" attributes.
const char* KindText(CSetupObjectBase::EObjectType kind)
{
    // The switch has no default. A value outside the five kinds falls through to the empty text,
    // and ids built from it would start with an underscore.
    switch (kind) {
    case CSetupObjectBase::DIGITAL_INPUT: return "DI";
    case CSetupObjectBase::ANALOG_INPUT: return "AI";
    case CSetupObjectBase::COUNTER_INPUT: return "CN";
    case CSetupObjectBase::DIGITAL_OUTPUT: return "DO";
    case CSetupObjectBase::ANALOG_OUTPUT: return "AO";
    }
    return "";
}

// The id of an object's element: "DI_12"; of a slave object's: "DI_3_12".
std::string ObjectId(CSetupObjectBase::EObjectType kind, uint32_t index)
{
    return std::string(KindText(kind)) + "_" + std::to_string(index);
}

std::string ObjectId(CSetupObjectBase::EObjectType kind, uint32_t number, uint32_t index)
{
    return ObjectId(kind, number) + "_" + std::to_string(index);
}

// Offset added to an object's index in the "idOld" of its value and of a
// master object's buffer.
uint32_t ValueOffset(CSetupObjectBase::EObjectType kind)
{
    // Each kind gets its own band of 200,000,000 numbers, so analog input 12 becomes 200000012 and
    // digital output 12 becomes 600000012. The bands stay apart only while object indexes are
    // below 200,000,000.
    switch (kind) {
    case CSetupObjectBase::DIGITAL_INPUT: return 0;
    case CSetupObjectBase::ANALOG_INPUT: return 200000000;
    case CSetupObjectBase::COUNTER_INPUT: return 400000000;
    case CSetupObjectBase::DIGITAL_OUTPUT: return 600000000;
    case CSetupObjectBase::ANALOG_OUTPUT: return 800000000;
    }
    return 0;
}

// Offset of the buffer and the response filter of a slave output; inputs
// use their value offset.
uint32_t SlaveBufferOffset(CSetupObjectBase::EObjectType kind)
{
    // A slave output needs a number that differs from the one of its master object: for digital
    // output 12 the master side uses 600000012 and the slave side 1000000012. The highest band
    // still fits into 32 bits.
    switch (kind) {
    case CSetupObjectBase::DIGITAL_OUTPUT: return 1000000000;
    case CSetupObjectBase::ANALOG_OUTPUT: return 1200000000;
    default: return ValueOffset(kind);
    }
}

// Writes the object comment of the protocol's registry as the attribute
// "comment". The registry holds the comments under the object's index and
// the object record's type code (0, 1, 2; 100 or 102 for a digital output,
// 101 for an analog output). Without a comment nothing is written. A unit
// goes beside it as the attribute "unit".
void AddObjectComment(SetupNode& element, const CSetupProtocol& protocol, const CSetupObjectBase& object)
{
    static const uint32_t kDigitalOutputCodes[] = {100, 102};
    static const uint32_t kDigitalInputCodes[] = {0};
    static const uint32_t kAnalogInputCodes[] = {1};
    static const uint32_t kCounterCodes[] = {2};
    static const uint32_t kAnalogOutputCodes[] = {101};
    // The digital input code is the preset, which is why that case only breaks. Only digital
    // outputs have two codes, and 100 is tried before 102.
    const uint32_t* codes = kDigitalInputCodes;
    std::size_t count = 1;
    switch (object.getType()) {
    case CSetupObjectBase::DIGITAL_INPUT: break;
    case CSetupObjectBase::ANALOG_INPUT: codes = kAnalogInputCodes; break;
    case CSetupObjectBase::COUNTER_INPUT: codes = kCounterCodes; break;
    case CSetupObjectBase::DIGITAL_OUTPUT: codes = kDigitalOutputCodes; count = 2; break;
    case CSetupObjectBase::ANALOG_OUTPUT: codes = kAnalogOutputCodes; break;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The lookup reports a missing comment by throwing, so the try block sits inside the loop:
        // a miss under 100 must still lead on to 102. The return after the first hit keeps a
        // second code from overwriting the attributes.
        try {
            const ObjectComment& comment = protocol.getObjectComments().find(object.getIndex(), codes[i]);
            element.SetAttribute("comment", comment.getComment());
            if (!comment.getUnit().empty())
                element.SetAttribute("unit", comment.getUnit());
            return;
        } catch (const std::exception&) {
            // No comment under this code.
        }
    }
}

// "MxValue" child "BitMask" with the two quality bits.
void AddBitMask(SetupNode& value)
{
    // Both children are named "Bit" and differ only in their text, so they have to be added as new
    // elements. GetOrAddChild would answer the first one again for the second.
    SetupNode mask = value.AddChild("BitMask");
    mask.AddChild("Bit").SetText("Invalid");
    mask.AddChild("Bit").SetText("NotTopical");
}

// The first "Filter" child of parent whose "class" is filterClass; when there
// is none, a new one is appended with that class and create fills it.
template <class Create>
SetupNode FilterUnder(SetupNode& parent, const char* filterClass, Create create)
{
    // Searching before adding is what lets several slave protocols and formulas share one chain
    // under the same master object. The match is by class alone and create doesn't run for a
    // filter that was found, so its limits and targets stay as the first caller set them.
    XMLNode found = parent.getChildNodeWithAttribute("Filter", "class", filterClass);
    if (!found.isEmpty())
        return SetupNode(found);
    // The class is set before create runs, so create only has to add the content that belongs to
    // that class.
    SetupNode filter = parent.AddChild("Filter");
    filter.SetAttribute("class", filterClass);
    create(filter);
    return filter;
}

// For filters that need no content when they are made, such as "Change" or "Proxy", and for
// "AddToBuffer", whose targets each caller adds afterwards.
SetupNode FilterUnder(SetupNode& parent, const char* filterClass)
{
    return FilterUnder(parent, filterClass, [](SetupNode&) {});
}

// Adds a target at each call without looking for an equal one. A shared "AddToBuffer" filter thus
// collects one target for each buffer that it feeds.
void AddTarget(SetupNode& parent, const std::string& ref)
{
    parent.AddChild("Target").SetAttribute("ref", ref);
}

// The depth is passed as text and written unchanged. Callers use "10" for buffers of digital
// inputs and formula operands and "5" for the others.
SetupNode AddBuffer(SetupNode& object, const std::string& id, const char* depth, uint32_t idOld)
{
    SetupNode buffer = object.AddChild("Buffer");
    buffer.SetAttribute("id", id);
    buffer.AddChild("Depth").SetText(depth);
    buffer.SetAttribute("idOld", idOld);
    return buffer;
}

// Data type name of a master object ("SubType" text).
const char* DigitalInputDataType(const CSetupObjectBase& object)
{
    // The sub type is a member of the digital input class, so the cast comes first. An object of
    // another class and a sub type of 0 both read as "single".
    auto* di = dynamic_cast<const CSetupObjectDigitalInput*>(&object);
    return di && di->getSlaveSubType() != 0 ? "double" : "single";
}

const char* AnalogInputDataType(uint32_t protocolType, const CSetupObjectBase& object)
{
    // The same sub type number means different things by protocol: 1 is "float32" for a Modbus
    // master and "scaled" for the others. Numbers outside the lists fall back to "int16" or
    // "normalized".
    const int32_t subType = object.getSubType();
    if (protocolType == CSetupProtocol::MODBUS_MASTER) {
        switch (subType) {
        case 1: return "float32";
        case 2: return "int32";
        case 3: return "float32b";
        case 4: return "float32bb";
        case 5: return "float32l";
        case 6: return "float32lb";
        default: return "int16";
        }
    }
    switch (subType) {
    case 1: return "scaled";
    case 2: return "step";
    default: return "normalized";
    }
}

const char* AnalogOutputDataType(const CSetupObjectBase& object)
{
    auto* ao = dynamic_cast<const CSetupObjectAnalogOutput*>(&object);
    // An object of another class counts as sub type 0 and becomes "normalized". The numbering is
    // not that of analog inputs: 2 is "float" here and "step" there.
    switch (ao ? ao->getSlaveSubType() : 0) {
    case 1: return "scaled";
    case 2: return "float";
    default: return "normalized";
    }
}

// The four values by which two "Object" elements are compared; a value that
// cannot be read is absent. An element that is present without text reads as
// the empty text. The address index is the attribute "index" of "Address",
// the form the address writers use.
struct AddressValues {
    // Absent and empty must stay distinct: SameAddress skips an absent value, but compares an
    // empty text like any other.
    std::optional<std::string> address;
    std::optional<std::string> index;
    std::optional<std::string> channel;
    std::optional<std::string> subType;
};

std::optional<std::string> ChildText(const XMLNode& element, const char* name)
{
    XMLNode child = element.getChildNode(name);
    if (child.isEmpty())
        return std::nullopt;
    // An element without text answers null here, and a std::string must not be built from a null
    // pointer.
    const char* text = child.getText();
    return std::string(text ? text : "");
}

AddressValues ReadAddressValues(const XMLNode& object)
{
    AddressValues values;
    values.address = ChildText(object, "Address");
    // If there is no "Address" child, this is the empty node, whose attribute lookup answers null.
    // The index then stays absent without a separate test.
    XMLNode address = object.getChildNode("Address");
    if (const char* index = address.getAttribute("index"))
        values.index = index;
    values.channel = ChildText(object, "ChannelNumber");
    values.subType = ChildText(object, "SubType");
    return values;
}

// Values readable from both are equal; *compared tells whether any was.
bool SameAddress(const AddressValues& a, const AddressValues& b, bool* compared)
{
    // The result starts as equal and can only turn false. With address "100" on both sides and a
    // channel on one side only, the channel is skipped and the two count as equal.
    bool any = false;
    bool equal = true;
    auto check = [&](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        if (x && y) {
            any = true;
            equal = equal && *x == *y;
        }
    };
    check(a.address, b.address);
    check(a.index, b.index);
    check(a.channel, b.channel);
    check(a.subType, b.subType);
    // If no value was present on both sides, the result is still true. A caller that acts on
    // equality has to look at this flag to tell a real match from having nothing to compare.
    if (compared)
        *compared = any;
    return equal;
}

// True when the element's "Address" text reads as the unsigned number 0.
bool HasAddressZero(const XMLNode& object)
{
    std::optional<std::string> text = ChildText(object, "Address");
    if (!text)
        return false;
    // Reading a number rather than comparing text makes "0" and "00" alike. An empty text or one
    // that doesn't start with a number fails the extraction and is not treated as zero.
    std::istringstream stream(*text);
    unsigned long value = 0;
    if (!(stream >> value))
        return false;
    return value == 0;
}

// The "id" of the child child of element; empty when either is missing.
std::string ChildId(const XMLNode& element, const char* child)
{
    // The chained call works without a test because a missing child is the empty node, which has
    // no attributes. The result is then the empty text, which Repoint ignores.
    const char* id = element.getChildNode(child).getAttribute("id");
    return id ? std::string(id) : std::string();
}

// Every element below and including root whose "ref" is from gets "ref" = to.
void Repoint(const XMLNode& root, const std::string& from, const std::string& to)
{
    // An empty from would match elements whose "ref" is empty, and an empty to would wipe
    // references, so a missing id on either side leaves the tree as it is.
    if (from.empty() || to.empty() || from == to)
        return;
    // The nodes still to visit are kept in a vector instead of on the call stack, so a deeply
    // nested document needs no deep recursion.
    std::vector<XMLNode> pending{root};
    while (!pending.empty()) {
        XMLNode node = std::move(pending.back());
        pending.pop_back();
        const char* ref = node.getAttribute("ref");
        // The ids are compared exactly, including letter case, unlike the tree's own lookups. The
        // null passed as the new name in the update keeps the attribute's name and changes only
        // its value.
        if (ref && from == ref)
            node.updateAttribute(to.c_str(), nullptr, "ref");
        // Pushing the children from last to first makes the first child come off the stack next,
        // so the elements are visited in document order.
        for (int i = node.nChildNode() - 1; i >= 0; --i)
            pending.push_back(node.getChildNode(i));
    }
}

char LowerAscii(char c)
{
    // Only the letters A to Z change. The result doesn't depend on the locale, and the bytes of
    // multi-byte characters pass through untouched.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(const char* text)
{
    // The text must not be null. The callers pass either the characters of a std::string or an
    // attribute value they have tested.
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

bool SameNameNoCase(const char* a, const char* b)
{
    // A missing name equals nothing, not even another missing name.
    if (!a || !b)
        return false;
    for (; *a && *b; ++a, ++b)
        if (LowerAscii(*a) != LowerAscii(*b))
            return false;
    // The loop stops at the end of the shorter name, so both must have ended here. "Port" and
    // "Ports" match for four letters and are still different.
    return *a == *b;
}

// The "Channel" elements of one device element by id, so that a document
// with many channels is written in n log n rather than n squared. It answers
// what GetOrAddChildWithAttribute(device, "Channel", "id", id) answers (the
// first such child, ids compared without regard to letter case) as long as
// the element is changed only through it.
class ChannelIndex {
public:
    explicit ChannelIndex(const SetupNode& device) : m_device(device)
    {
        // All children of the device are offered and Enter passes over those that are not
        // "Channel" elements. Channels from a supplied setup are therefore found and not added a
        // second time.
        for (int i = 0, n = m_device.nChildNode(); i < n; ++i)
            Enter(m_device.getChildNode(i));
    }

    SetupNode GetOrAdd(const std::string& id)
    {
        // The keys are held in lower case, so "CHAN_3" in a supplied setup answers a request for
        // "chan_3". The element returned is the one in the document, not a copy of it.
        auto entry = m_byId.find(LowerAscii(id.c_str()));
        if (entry != m_byId.end())
            return SetupNode(entry->second);
        SetupNode element = m_device.AddChild("Channel");
        // The id has to be set before Enter is called, because Enter takes the key from the
        // element's own attributes.
        element.SetAttribute("id", id);
        Enter(element);
        return element;
    }

    // Removes the element of id from the document, with all its content.
    void Remove(const std::string& id, SetupNode& element)
    {
        // The caller's handle names an element that is gone after this call. Whatever should
        // survive, such as a port, must have been moved elsewhere first.
        element.deleteNodeContent();
        const std::string key = LowerAscii(id.c_str());
        // The old entry has to go before the search below, because emplace doesn't replace an
        // existing key and the map would keep pointing at the deleted element.
        m_byId.erase(key);
        // A later element of the same id (a supplied setup may hold one)
        // is found from now on.
        for (int i = 0, n = m_device.nChildNode(); i < n; ++i) {
            // The children are searched in document order and the search ends at the first match,
            // which keeps the rule that the first element of an id answers. The cost is one pass
            // over the device for each channel removed.
            const XMLNode child = m_device.getChildNode(i);
            if (Ids(child, [&](const char* value) { return LowerAscii(value) == key; })) {
                m_byId.emplace(key, child);
                break;
            }
        }
    }

private:
    // Calls match with each value of the element's "id" attributes, as the
    // tree's attribute lookup sees them, until it answers true.
    template <class Match>
    static bool Ids(const XMLNode& element, Match match)
    {
        if (!SameNameNoCase(element.getTagName(), "Channel"))
            return false;
        for (int a = 0, n = element.attributeCount(); a < n; ++a) {
            const XMLAttributeEntry entry = element.getAttributeAt(a);
            if (!SameNameNoCase(entry.name, "id"))
                continue;
            // An "id" attribute without a value ends the search for this element, even if another
            // "id" follows.
            if (!entry.value)
                return false;
            if (match(entry.value))
                return true;
        }
        return false;
    }

    void Enter(const XMLNode& element)
    {
        // Answering false makes Ids go on to further "id" attributes, so each of them becomes a
        // key. Because emplace keeps an existing entry, the first element with an id wins over
        // later ones.
        Ids(element, [&](const char* value) {
            m_byId.emplace(LowerAscii(value), element);
            return false;
        });
    }

    // A handle to the device element in the document, so channels added through it appear in the
    // tree at once.
    SetupNode m_device;
    // Maps an id in lower case to the first "Channel" element that carries it. The constructor,
    // GetOrAdd and Remove keep it in step with the device's children.
    std::map<std::string, XMLNode> m_byId;
};

// Writes one channel under the device element of index (see ChannelNode);
// additions (or null) completes its elements.
void WriteChannel(CQv3Setup& setup, ChannelIndex& index, CSetupChannel* channel, uint32_t channelIndex,
                  CQv3Setup::XmlAdditions* additions);

} // namespace

// ---------------------------------------------------------------------------
// Document, channels, protocols
// ---------------------------------------------------------------------------

SetupNode& CQv3Setup::GetNode()
{
    // The tree exists only for a setup object that was told to extract XML. Any other caller gets
    // an exception instead of an empty document.
    if (!mIsExtractXML)
        throw std::runtime_error("!mIsExtractXML");
    // The tree is built once. Later calls answer the same root, including whatever was added or
    // merged in the meantime.
    if (!m_root.isEmpty())
        return m_root;

    const log4cxx::LoggerPtr& logger = NodeLogger();
    // The name is used twice, as the root's "device" attribute and as the id of the "Device"
    // element below it. MergeDuplicateObjects later finds the device by following that pair.
    std::string deviceId = "Gateway";
    bool generate = true;
    if (!m_xmlFromFile.isEmpty()) {
        if (const char* device = m_xmlFromFile.getAttribute("device"))
            deviceId = device;
        // The root becomes the supplied tree itself, so everything generated below is written into
        // it. The general setup's flag counts only in this branch; without a supplied tree the
        // channels are always generated.
        m_root = m_xmlFromFile;
        generate = m_setupGeneral.isXmlGenerationRequired();
    } else {
        m_root = SetupNode(std::string("Setup"));
        m_root.SetAttribute("device", deviceId);
    }
    SetupNode device = GetOrAddChildWithAttribute(m_root, "Device", "id", deviceId);
    // One index serves the board channels and the listed channels alike. It is valid only while
    // channels are added and removed through it, so a second index on this device must not be used
    // alongside it.
    ChannelIndex channels(device);

    // The board's own channels come first, in a supplied setup too.
    try {
        // Each board channel has a try block of its own, so a failure of the module channel
        // doesn't keep the auxiliary channel out. A null channel simply means the board has none.
        if (CSetupChannel* module = getModuleChannel())
            WriteChannel(*this, channels, module, kModuleChannelIndex, nullptr);
    } catch (const std::exception&) {
        // A module channel that cannot be written is left out.
    }
    try {
        if (CSetupChannel* auxiliary = getAuxiliaryChannel())
            WriteChannel(*this, channels, auxiliary, kAuxiliaryChannelIndex, nullptr);
    } catch (const std::exception&) {
        // Likewise the auxiliary channel.
    }

    // A supplied setup that needs no generation ends here: it gains the board channels, but
    // neither the listed channels nor the "Interfaces" element.
    if (!generate) {
        LOG4CXX_INFO(logger, "Using XML supplied by ZDT");
        return m_root;
    }

    LOG4CXX_INFO(logger, "Generating additional info to XML");
    WriteChannels(channels, nullptr);

    LOG4CXX_DEBUG(logger, "Create Interfaces node");
    SetupNode interfaces = GetOrAddChild(device, "Interfaces");
    for (const auto& entry : getInterfaces())
        if (entry)
            interfaces.AppendChild(entry->ToXml());

    // Drops the registered object elements. Until ObjectsNode registers new ones, FindNode answers
    // by searching the tree below the root.
    m_nodesById.clear();
    return m_root;
}

void CQv3Setup::ChannelNode(SetupNode& parent, CSetupChannel* channel, uint32_t channelIndex)
{
    // This index lives for one call and scans all children of the parent. To write many channels,
    // ChannelsNode is the cheaper way, since it shares one index among them.
    ChannelIndex index(parent);
    WriteChannel(*this, index, channel, channelIndex, nullptr);
}

void CQv3Setup::ChannelsNode(SetupNode& device, XmlAdditions* additions)
{
    ChannelIndex index(device);
    WriteChannels(index, additions);
}

// The index type is a template parameter because ChannelIndex is local to this source file and
// can't be named in a declaration outside it.
template <class Index>
void CQv3Setup::WriteChannels(Index& index, XmlAdditions* additions)
{
    // The protocol elements consult the additions while they are written.
    struct Scope {
        // Holds a reference to the member, so the destructor clears the member itself on every way
        // out, an exception included. Otherwise a later ProtocolNode could use additions that no
        // longer exist. It sets null, not the former value, so calls must not be nested.
        XmlAdditions*& held;
        ~Scope() { held = nullptr; }
    } scope{m_xmlAdditions};
    m_xmlAdditions = additions;
    const log4cxx::LoggerPtr& logger = NodeLogger();
    // Master channels first, then slave channels, each in list order. A
    // channel that fails (one without protocols among them) is skipped.
    for (int pass = 0; pass < 2; ++pass) {
        // With a slave at index 0 and a master at index 1, the first pass writes channel 1 and the
        // second channel 0. The passes change the order of the elements, not their numbers.
        const bool masters = pass == 0;
        for (uint32_t i = 0; i < getChannelCount(); ++i) {
            try {
                CSetupChannel* channel = getChannel(i);
                if (!channel || channel->isMaster() != masters)
                    continue;
                LOG4CXX_DEBUG(logger, (masters ? "Create master channel: " : "Create slave channel: ") << i);
                // The list index is passed on in both passes, because the channel's number and the
                // search for earlier group members depend on it.
                WriteChannel(*this, index, channel, i, additions);
            } catch (const std::exception&) {
                // Skipped; what it wrote before failing stays.
            }
        }
    }
}

namespace {

// A channel element's first "Port" element: a supplied one as it is, else
// one the channel's port setup writes.
SetupNode PortElement(SetupNode& channel, Gateway::Port::PortSetup& setup)
{
    // The first "Port" child counts as supplied no matter whether it came with the file or was
    // written by the additions a moment earlier.
    const XMLNode supplied = channel.getChildNode("Port");
    if (!supplied.isEmpty())
        return SetupNode(supplied);
    SetupNode port = channel.AddChild("Port");
    setup.ToXml(port);
    return port;
}

void WriteChannel(CQv3Setup& setup, ChannelIndex& index, CSetupChannel* channel, uint32_t channelIndex,
                  CQv3Setup::XmlAdditions* additions)
{
    namespace X = Gateway::Setup::Xml;
    if (!channel)
        return;
    const log4cxx::LoggerPtr& logger = ChannelLogger();
    const int32_t group = channel->GetRedundancyGroup();
    // The number the core looks the channel up by.
    const uint32_t number = X::ChannelNumber(*channel, channelIndex);

    // A channel of a redundancy group that has a member earlier in the list
    // contributes only its port, to the element of the group's first member.
    SetupNode groupElement;
    // With group 0 on channels 1 and 4, channel 4 finds channel 1 here and only hands over its
    // port. A negative group means that the channel belongs to none.
    bool laterMember = false;
    if (group >= 0) {
        const uint32_t count = setup.getChannelCount();
        // The second bound is needed for the board channels, whose indexes lie far past the end of
        // the list: for them the whole list is searched.
        for (uint32_t i = 0; i < channelIndex && i < count; ++i) {
            CSetupChannel* other = setup.getChannel(i);
            if (other && other != channel && other->GetRedundancyGroup() == group) {
                // This may create the first member's element before that member is written, for
                // example when it is a slave and the later member a master. The first member then
                // finds and fills this element.
                groupElement = index.GetOrAdd(Id("chan_", X::ChannelNumber(*other, i)));
                laterMember = true;
                break;
            }
        }
    }
    const std::string id = Id("chan_", number);
    // A later group member gets an element of its own too, as a temporary place for its port.
    // Index.Remove takes it out again once the port has moved.
    SetupNode element = index.GetOrAdd(id);
    // Ports the additions write are taken as supplied ones.
    if (additions)
        additions->WritePorts(element, *channel, number);

    Gateway::Port::PortSetup* portSetup = channel->getPortSetup();
    bool writePort = portSetup != nullptr;
    // A channel of protocol type 402 takes its port only from a supplied
    // "Port" element that names its buffers.
    CSetupProtocol* first = channel->getProtocol(0);
    if (first && first->getType() == CSetupProtocol::SLAVE_CODE_22_31) {
        XMLNode port = element.getChildNode("Port");
        // The "Port" element is looked up only after the additions have run, so one that they
        // wrote with an "IoBuffer" is enough to keep the port.
        if (port.isEmpty() || port.getChildNode("IoBuffer").isEmpty())
            writePort = false;
    }

    if (laterMember) {
        if (writePort) {
            LOG4CXX_DEBUG(logger, "Create Port node");
            // A group element holds two ports at most, its first member's and one more. A third
            // member's port is logged and left out, and its own element still goes away below.
            if (groupElement.nChildNode("Port") != 2) {
                // The member's own "Port" element joins the group element
                // and stays the port setup's node.
                const SetupNode port = PortElement(element, *portSetup);
                // Appending moves the port out of the member's own element. This has to happen
                // before that element is removed, or the port would be deleted along with it.
                groupElement.AppendChild(port);
                portSetup->SetSetup(port);
            } else {
                LOG4CXX_WARN(logger, "Redundancy group " << group << " already has two ports, port of channel "
                                                         << channelIndex << " left out");
            }
        }
        // Runs whether or not a port was handed over. The return after it means that a later
        // member writes no channel values and no protocols.
        index.Remove(id, element);
        return;
    }

    if (writePort) {
        LOG4CXX_DEBUG(logger, "Create Port node");
        portSetup->SetSetup(PortElement(element, *portSetup));
    }

    X::WriteChannelValues(element, X::ChannelValues{channel->getComment(), channel->getInitializationTimeout(), group,
                                                    channel->isPriorityChannel()});

    for (uint32_t p = 0; p < channel->getProtocolCount(); ++p) {
        LOG4CXX_DEBUG(logger, "Create Device node " << p);
        // The channel number and the protocol's position form both ids: the first protocol of
        // channel 3 sits in "dev_3_0" as "prot_3_0". Going by id lets a supplied device element be
        // completed instead of doubled.
        SetupNode device = CQv3Setup::GetOrAddChildWithAttribute(element, "Device", "id", Id("dev_", number, p));
        setup.ProtocolNode(device, channel, channel->getProtocol(p), p, Id("prot_", number, p));
    }
}

} // namespace

void CQv3Setup::ProtocolNode(SetupNode& device, CSetupChannel* channel, CSetupProtocol* protocol, uint32_t,
                             const std::string& protocolId)
{
    // A missing channel or protocol writes nothing, but the device element that the caller made
    // for it stays.
    if (!channel || !protocol)
        return;
    SetupNode element = GetOrAddChildWithAttribute(device, "Protocol", "id", protocolId);
    // The values are first gathered in a plain structure and written in one go at the end. That
    // gives the additions a point where they can complete them before anything reaches the tree.
    Gateway::Setup::Xml::ProtocolValues values;
    values.comment = protocol->getComment();
    values.signalBlockingAddress = protocol->getSignalBlockingAddress();
    values.type = protocol->getType();
    values.master = protocol->isMaster();
    values.subVersion = static_cast<uint32_t>(protocol->getProtocolSubType());
    // The cast answers null both for a missing general configuration and for one of another class.
    // In that case the address, delay and polling elements are left out and no time
    // synchronisation is set from here.
    auto* general = dynamic_cast<CSetupGeneralConf*>(protocol->getSetupByType(CSetupProtocolConfBase::GeneralConf));
    values.general = general != nullptr;
    if (general) {
        // Setting an interval is what marks the protocol as sending time: 60 seconds with minute
        // synchronisation, else 30. Without it WriteProtocolValues writes no "Interval".
        if (general->isTimeSyncEnabled())
            values.timeSyncIntervalSec = protocol->isMinuteTimeSync() ? 60 : 30;
        // The XML setup's TimeSync decides over the binary's receiving flag,
        // so it says what the port's flag says.
        const uint32_t type = protocol->getType();
        // Three conditions must hold together: the protocol is no master, receiving is not
        // disabled, and the type is one of the three listed. An IEC 104 slave with receiving
        // disabled therefore gets false.
        values.takesTime = !protocol->isMaster() && !general->isTimeSyncReceivingDisabled() &&
                           (type == CSetupProtocol::IEC101_UB_SLAVE || type == CSetupProtocol::IEC101_BALANCED ||
                            type == CSetupProtocol::IEC104_SLAVE);
        values.linkAddress = general->getLinkAddress();
        values.asduAddress = general->getAsduAddress();
        values.asduAddressLength = general->getAsduAddressLength();
        values.objectAddressLength = general->getObjectAddressLength();
        values.communicationDelayMs = general->getCommunicationDelay();
        values.pollingTimeoutMs = general->getPollingTimeout();
    }
    // These four values belong to the channel, so all protocols of one channel carry the same
    // ones.
    values.timeSyncCorrectionMs = channel->getTimeSyncCorrectionMs();
    values.timeoutRemoveCount = channel->getTimeoutRemoveCount();
    values.timeoutRemoveTimeSec = channel->getTimeoutRemoveTime();
    values.replaceTime = channel->isReplaceTime();
    // Has to come after the model's values are set and before they are written, so that the
    // additions see the former and still affect the result.
    if (m_xmlAdditions)
        m_xmlAdditions->CompleteProtocol(values, *protocol);
    Gateway::Setup::Xml::WriteProtocolValues(element, values);
    // The additions get the device element only after its protocol element is complete. Outside
    // WriteChannels the pointer is null and both steps are skipped.
    if (m_xmlAdditions)
        m_xmlAdditions->CompleteDevice(device, *protocol);
}

// ---------------------------------------------------------------------------
// Channel and protocol elements from plain values
// ---------------------------------------------------------------------------

namespace Gateway::Setup::Xml {

uint32_t ChannelNumber(const CSetupChannel& channel, uint32_t index)
{
    // The count is tested first because only a channel with a protocol can be asked for its first
    // one. A formula channel at list index 4 gets number 5, and all ids built from its number
    // follow.
    const bool internal =
        channel.getProtocolCount() > 0 && channel.getProtocol(0)->getType() == CSetupProtocol::FORMULA;
    return internal ? index + 1 : index;
}

std::map<uint32_t, ProtocolPlace> DevicePlaces(const CSetupBase& setup)
{
    std::map<uint32_t, ProtocolPlace> places;
    for (uint32_t i = 0; i < setup.getChannelCount(); ++i) {
        const CSetupChannel* channel = setup.getChannel(i);
        if (!channel)
            continue;
        const uint32_t number = ChannelNumber(*channel, i);
        for (uint32_t p = 0; p < channel->getProtocolCount(); ++p) {
            const CSetupProtocol* protocol = channel->getProtocol(p);
            // A negative record number means that the protocol has no subdevice record. If two
            // protocols name the same record, the later one in channel and protocol order replaces
            // the earlier.
            if (protocol && protocol->getSubdeviceRecord() >= 0)
                places[static_cast<uint32_t>(protocol->getSubdeviceRecord())] = ProtocolPlace{number, p};
        }
    }
    return places;
}

bool IsIecType(uint32_t type)
{
    // Decides the layout of the "Address" element: types 0 to 4 and 9 get separate link, ASDU and
    // object address parts, the others a single number.
    return type <= 4 || type == 9;
}

void WriteChannelValues(SetupNode& channel, const ChannelValues& values)
{
    channel.SetAttribute("comment", values.comment);
    // SetAttribute answers the element it was called on, so the text set at the end of the chain
    // lands on "InitializationTimeout" and not on the channel.
    channel.AddChild("InitializationTimeout").SetAttribute("unit", "second").SetText(values.initializationTimeout);
    // Group 0 is a valid group, so the test is for negative values and not for zero.
    if (values.redundancyGroup >= 0)
        channel.AddChild("RedundancyGroupIndex").SetText(values.redundancyGroup);
    channel.AddChild("PriorityChannel").SetText(BoolText(values.priority));
}

void WriteProtocolValues(SetupNode& element, const ProtocolValues& values)
{
    element.SetAttribute("comment", values.comment);
    // Address 0 is written as well; only a negative value stands for no signal blocking address.
    if (values.signalBlockingAddress >= 0)
        element.AddChild("SignalBlockingAddress").SetText(values.signalBlockingAddress);
    if (values.general) {
        SetupNode address = element.AddChild("Address");
        if (IsIecType(values.type)) {
            address.AddChild("LinkAddress").SetText(values.linkAddress);
            address.AddChild("LinkAddressLength").SetText(values.linkAddressLength);
            // This length is optional. The model's values don't set it in ProtocolNode, so the
            // element appears only if another source has filled it in.
            if (values.causeOfTransmissionLength)
                address.AddChild("CauseOfTransmissionLength").SetText(*values.causeOfTransmissionLength);
            address.AddChild("AsduAddress").SetText(values.asduAddress);
            address.AddChild("AsduAddressLength").SetText(values.asduAddressLength);
            address.AddChild("ObjectAddressLength").SetText(values.objectAddressLength);
        } else {
            // The other protocol types have one address only, which becomes the text of "Address"
            // itself.
            address.SetText(values.linkAddress);
        }
    }
    // Further elements in the order in which they were filled in. An entry with an empty text
    // still produces its element, just without content.
    for (const auto& [name, text] : values.elements) {
        SetupNode added = element.AddChild(name);
        if (!text.empty())
            added.SetText(text);
    }
    if (values.general) {
        element.AddChild("CommunicationDelay").SetAttribute("unit", "millisecond").SetText(values.communicationDelayMs);
        element.AddChild("PollingTimeout").SetAttribute("unit", "millisecond").SetText(values.pollingTimeoutMs);
    }
    SetupNode timeSync = element.AddChild("TimeSync");
    // Enabled covers both directions, sending and taking time. A slave that only takes time gets
    // "true" here but no "Interval" or "Correction", which is how a reader can tell the two apart.
    timeSync.SetAttribute("isEnabled", BoolText(values.timeSyncIntervalSec != 0 || values.takesTime));
    if (values.timeSyncIntervalSec != 0) {
        timeSync.AddChild("Interval").SetAttribute("unit", "second").SetText(values.timeSyncIntervalSec);
        SetupNode correction = timeSync.AddChild("Correction");
        correction.AddChild("Absolute")
            .SetAttribute("isEnabled", "true")
            .SetAttribute("unit", "millisecond")
            .SetText(values.timeSyncCorrectionMs);
        correction.AddChild("ConnectionSpeed").SetAttribute("isEnabled", "true");
    }
    element.AddChild("TimeoutRemoveCount").SetText(values.timeoutRemoveCount);
    element.AddChild("TimeoutRemoveTime").SetAttribute("unit", "second").SetText(values.timeoutRemoveTimeSec);
    element.AddChild("ReplaceTime").SetText(BoolText(values.replaceTime));
    // The type is written as its name from TypeText, while the sub version and the master flag go
    // beside it as attributes.
    element.AddChild("Type")
        .SetAttribute("SubVersion", values.subVersion)
        .SetAttribute("isMaster", BoolText(values.master))
        .SetText(CSetupProtocol::TypeText(values.type));
}

} // namespace Gateway::Setup::Xml

SetupNode CQv3Setup::GetOrAddChild(SetupNode& parent, const char* name)
{
    // Answers the first child of that name, even if there are several. A caller that needs one
    // particular child among equals has to use the variant with an attribute.
    XMLNode found = parent.getChildNode(name);
    if (!found.isEmpty())
        return SetupNode(found);
    return parent.AddChild(name);
}

SetupNode CQv3Setup::GetOrAddChildWithAttribute(SetupNode& parent, const char* name, const char* attributeName,
                                                const std::string& attributeValue)
{
    // A child of the right name but with another attribute value is passed over, so several
    // children of one name can exist side by side. The new child gets the attribute at once, so
    // the next call finds it.
    XMLNode found = parent.getChildNodeWithAttribute(name, attributeName, attributeValue.c_str());
    if (!found.isEmpty())
        return SetupNode(found);
    SetupNode child = parent.AddChild(name);
    child.SetAttribute(attributeName, attributeValue);
    return child;
}

// ---------------------------------------------------------------------------
// Objects of a protocol
// ---------------------------------------------------------------------------

void CQv3Setup::ObjectsNode(SetupNode& protocolNode, CSetupProtocol* protocol, uint32_t number)
{
    SetupNode objects = GetOrAddChild(protocolNode, "Objects");
    const log4cxx::LoggerPtr& logger = ObjectsLogger();
    // The limit counts the records of the whole setup, not those of this protocol: 300 are still
    // written, 301 are not. The "Objects" element has already been made and stays as it is.
    if (m_setupObjects.getObjectCount() > kMaxObjectRecordsForObjects) {
        LOG4CXX_WARN(logger, "CQv3Setup::ObjectsNode() too many objects, not generating element.");
        return;
    }
    if (!protocol)
        return;

    // Every protocol goes through all parts, and a part that doesn't apply ends by itself when its
    // setup isn't found. The status input is written ahead of the master objects and under the
    // same parent, where the output chains look for it.
    FormulaObjectsNode(objects, protocol, number);
    StatusDiObjectsNode(objects, protocol);
    try {
        // The exception is the signal that this protocol is not a master. Catching it here is what
        // leads to the slave objects, so MasterObjectsNode must let it pass.
        MasterObjectsNode(objects, protocol);
    } catch (const std::exception&) {
        // No master objects (or a failure among them): the protocol's slave
        // objects, unless it is the formula protocol.
        if (protocol->getType() != CSetupProtocol::FORMULA)
            SlaveObjectsNode(objects, protocol, number);
    }
}

void CQv3Setup::FormulaObjectsNode(SetupNode& objects, CSetupProtocol* protocol, uint32_t number)
{
    const log4cxx::LoggerPtr& logger = ObjectsLogger();
    try {
        LOG4CXX_DEBUG(logger, "CSetupFormulas");
        // Throws for a protocol without formulas, which ends the method before anything is
        // written.
        CSetupFormulas& formulas = getSetup<CSetupFormulas>(protocol);
        for (uint32_t f = 0; f < formulas.getFormulaCount(); ++f) {
            CSetupObjectBase* result = formulas.getResultObject(f);
            if (!result)
                continue;
            const CSetupObjectBase::EObjectType kind = result->getType();
            const uint32_t i = result->getIndex();
            const std::string id = ObjectId(kind, i);

            SetupNode element = objects.AddChild("Object");
            element.SetAttribute("type", KindText(kind));
            element.SetAttribute("id", id);
            // Registering by id spares later chains a search through the tree:
            // AddDigitalInputFilters and AddAnalogInputFilters ask FindNode for exactly such ids.
            RegisterNode(id, element);

            // Outputs never are formula results; they would keep offset 0.
            const bool isOutput =
                kind == CSetupObjectBase::DIGITAL_OUTPUT || kind == CSetupObjectBase::ANALOG_OUTPUT;
            SetupNode value = element.AddChild("MxValue");
            value.SetAttribute("id", id + "_value");
            value.SetAttribute("idOld", i + (isOutput ? 0 : ValueOffset(kind)));

            CSetupOperands* operands = formulas.getOperands(f);
            // A formula without operands keeps its result element and value but gets no buffers.
            if (!operands)
                continue;
            const void* address = operands;
            LOG4CXX_TRACE(logger, "Operands " << address << " count: " << operands->getOperandCount());
            for (uint32_t j = 0; j < operands->getOperandCount(); ++j) {
                LOG4CXX_TRACE(logger, "Operands " << address << " - operation: " << operands->getOperation(j));
                CSetupOperandSourceBase* source = operands->getSource(j);
                // A missing source is treated as a constant and skipped below, so the source is
                // known to exist where its object is taken.
                const uint32_t sourceType = source ? source->getSourceType() : CSetupOperandSourceBase::SOURCE_CONSTANT;
                if (sourceType == CSetupOperandSourceBase::SOURCE_OPERAND) {
                    LOG4CXX_TRACE(logger, " - source operand");
                    continue;
                }
                if (sourceType != CSetupOperandSourceBase::SOURCE_OBJECT) {
                    LOG4CXX_TRACE(logger, " - source constant");
                    continue;
                }
                LOG4CXX_TRACE(logger, " - source object");
                // The source type tested above is what permits the static cast; the classes are
                // not checked again here.
                CSetupObjectBase* object = static_cast<CSetupOperandSourceObject*>(source)->getObject();
                if (!object)
                    continue;
                const uint32_t b = object->getIndex();
                if (auto* di = dynamic_cast<CSetupObjectDigitalInput*>(object)) {
                    // The id joins protocol number, formula and object index: number 7, formula 2
                    // and object 15 give "DI_7_2_15_buf". The formula index keeps buffers apart
                    // when two formulas use the same object.
                    const std::string bufferId = "DI_" + std::to_string(number) + "_" + std::to_string(f) + "_"
                                                 + std::to_string(b) + "_buf";
                    AddBuffer(element, bufferId, "10", b);
                    // The buffer sits under the formula's result, but the filters go under the
                    // operand's own element and point back to the buffer by id. That element must
                    // therefore exist already; otherwise FindNode throws and the remaining
                    // formulas are left out too.
                    AddDigitalInputFilters(di, bufferId);
                } else if (auto* ai = dynamic_cast<CSetupObjectAnalogInput*>(object)) {
                    const std::string bufferId = "AI_" + std::to_string(number) + "_" + std::to_string(f) + "_"
                                                 + std::to_string(b) + "_buf";
                    AddBuffer(element, bufferId, "10", b + ValueOffset(CSetupObjectBase::ANALOG_INPUT));
                    // Formula operands are scaled by the object's own limits, whereas slave
                    // objects pass the limits of their link.
                    AddAnalogInputFilters(ai, bufferId, ai->getScaleMin(), ai->getScaleMax());
                }
            }
        }
    } catch (const std::exception&) {
        // No formulas, or an operand whose object has no element: the part
        // ends here, what it wrote stays.
    }
}

void CQv3Setup::StatusDiObjectsNode(SetupNode& objects, CSetupProtocol* protocol)
{
    try {
        LOG4CXX_DEBUG(ObjectsLogger(), "Add Status DI");
        // Throws when the protocol has no status setup, and the catch below takes that as the
        // normal case.
        CSetupObjectBase* status = getSetup<CSetupStatusDi>(protocol).getStatusObject();
        if (!status)
            return;
        const uint32_t s = status->getIndex();
        const std::string id = Id("DI_", s);
        SetupNode element = objects.AddChild("Object");
        element.SetAttribute("type", "DI");
        element.SetAttribute("id", id);
        // This mark is what the output chains search for among the siblings of a master object.
        // Without it their commands would go out with no "Assert" filter in front.
        element.SetAttribute("status", "true");
        RegisterNode(id, element);
        AddObjectComment(element, *protocol, *status);

        SetupNode value = element.AddChild("MxValue");
        value.SetAttribute("id", id + "_value");
        value.AddChild("Value").SetText("0");
        value.SetAttribute("idOld", s);
        // An object that starts without flags has no quality bits to begin with, so it gets no
        // mask.
        if (!status->isInitWithoutFlags())
            AddBitMask(value);
    } catch (const std::exception&) {
        // No status DI.
    }
}

template <class Link>
void CQv3Setup::AddressNode(uint32_t type, const Link& link, SetupNode& element)
{
    using M = CSetupMasterObjects;
    // The choice is made at compile time by the link's type: the five master links go to the
    // master writer, any other type to the slave writer. Only the chosen call is compiled, so
    // neither class has to accept the other's links.
    if constexpr (std::is_same_v<Link, M::SDigitalInputLink> || std::is_same_v<Link, M::SAnalogInputLink> ||
                  std::is_same_v<Link, M::SCounterInputLink> || std::is_same_v<Link, M::SDigitalOutputLink> ||
                  std::is_same_v<Link, M::SAnalogOutputLink>)
        M::AddressNode(type, link, element);
    else
        CSetupSlaveObjects::AddressNode(type, link, element);
}

namespace {

// Writes the "Object" element of one master link. Throws what the address
// writer throws.
template <class Link>
SetupNode WriteMasterObject(CQv3Setup& setup, SetupNode& objects, const CSetupProtocol& protocol,
                            CSetupObjectBase::EObjectType kind, const Link& link, const char* dataType)
{
    // The link must have an object; the loops in MasterObjectsNode skip links without one before
    // they call this.
    const CSetupObjectBase& object = *link.object;
    const uint32_t b = object.getIndex();
    const std::string id = ObjectId(kind, b);
    const uint32_t type = protocol.getType();

    SetupNode element = objects.AddChild("Object");
    element.SetAttribute("type", KindText(kind));
    element.SetAttribute("id", id);
    if (dataType)
        element.AddChild("SubType").SetText(dataType);
    // The id holds only kind and index, such as "AI_12", so slave protocols and formulas can find
    // the element without knowing its protocol. It is registered before the address is written, so
    // it stays findable even if the address writer throws.
    setup.RegisterNode(id, element);
    CQv3Setup::AddressNode(type, link, element);
    AddObjectComment(element, protocol, object);

    SetupNode value = element.AddChild("MxValue");
    value.SetAttribute("id", id + "_value");
    value.AddChild("Value").SetText("0");
    value.SetAttribute("idOld", b + ValueOffset(kind));
    if (!object.isInitWithoutFlags())
        AddBitMask(value);
    if (type == CSetupProtocol::VIRTUAL)
        value.SetAttribute("preserve", "true");
    return element;
}

void AddOutputBuffer(SetupNode& element, CSetupObjectBase::EObjectType kind, uint32_t b)
{
    // Digital output 12 gets the buffer "DO_12_buf" with "idOld" 600000012, the same number as its
    // value. The slave side's output chain refers to this buffer by that id.
    AddBuffer(element, ObjectId(kind, b) + "_buf", "5", b + ValueOffset(kind));
}

} // namespace

void CQv3Setup::MasterObjectsNode(SetupNode& objects, CSetupProtocol* protocol)
{
    // Throws if the protocol has no master objects. The exception is left to ObjectsNode, which
    // then writes the slave objects instead.
    CSetupMasterObjects& master = getSetup<CSetupMasterObjects>(protocol);
    const uint32_t type = protocol->getType();

    for (uint32_t p = 0; p < master.getDigitalInputCount(); ++p) {
        const CSetupMasterObjects::SDigitalInputLink link = master.getDigitalInput(p);
        if (link.object)
            WriteMasterObject(*this, objects, *protocol, CSetupObjectBase::DIGITAL_INPUT, link,
                              DigitalInputDataType(*link.object));
    }
    for (uint32_t p = 0; p < master.getAnalogInputCount(); ++p) {
        const CSetupMasterObjects::SAnalogInputLink link = master.getAnalogInput(p);
        if (!link.object)
            continue;
        SetupNode element = WriteMasterObject(*this, objects, *protocol, CSetupObjectBase::ANALOG_INPUT, link,
                                              AnalogInputDataType(type, *link.object));
        // Normalisation of the raw value: always for Modbus, never for
        // SPA-Bus and IEC 62056-21, otherwise when a raw range is given.
        if (type == CSetupProtocol::SPABUS_MASTER || type == CSetupProtocol::IEC62056_MASTER)
            continue;
        const bool modbus = type == CSetupProtocol::MODBUS_MASTER;
        // Equal limits, such as 0 and 0, mean that no raw range was given, and there is nothing to
        // normalise. A Modbus master gets the filter even then.
        if (!modbus && link.rawMin == link.rawMax)
            continue;
        SetupNode filter = element.AddChild("Filter");
        filter.SetAttribute("class", "Normalization");
        filter.AddChild("Min").SetText(link.rawMin);
        filter.AddChild("Max").SetText(link.rawMax);
        // For protocols other than Modbus, a raw range from 0 to 100 maps to "-1...1" and one from
        // 4 to 20 to "0...1". For Modbus it is "0...1" in both cases.
        filter.AddChild("To").SetText(!modbus && link.rawMin == 0.0f ? "-1...1" : "0...1");
    }
    for (uint32_t p = 0; p < master.getCounterInputCount(); ++p) {
        const CSetupMasterObjects::SCounterInputLink link = master.getCounterInput(p);
        if (link.object)
            WriteMasterObject(*this, objects, *protocol, CSetupObjectBase::COUNTER_INPUT, link, nullptr);
    }
    for (uint32_t p = 0; p < master.getDigitalOutputCount(); ++p) {
        const CSetupMasterObjects::SDigitalOutputLink link = master.getDigitalOutput(p);
        if (!link.object)
            continue;
        SetupNode element =
            WriteMasterObject(*this, objects, *protocol, CSetupObjectBase::DIGITAL_OUTPUT, link, nullptr);
        // Only outputs get a buffer on the master side, since commands are handed to them. Inputs
        // are buffered where they are consumed, in slave objects and formula results.
        AddOutputBuffer(element, CSetupObjectBase::DIGITAL_OUTPUT, link.object->getIndex());
    }
    for (uint32_t p = 0; p < master.getAnalogOutputCount(); ++p) {
        const CSetupMasterObjects::SAnalogOutputLink link = master.getAnalogOutput(p);
        if (!link.object)
            continue;
        SetupNode element = WriteMasterObject(*this, objects, *protocol, CSetupObjectBase::ANALOG_OUTPUT, link,
                                              AnalogOutputDataType(*link.object));
        AddOutputBuffer(element, CSetupObjectBase::ANALOG_OUTPUT, link.object->getIndex());
    }
}

namespace {

// The "Object" element of one slave link with its address, comment and
// buffer; answers it and puts the buffer's id into *bufferId.
template <class Link>
SetupNode WriteSlaveObject(SetupNode& objects, const CSetupProtocol& protocol, CSetupObjectBase::EObjectType kind,
                           const CSetupObjectBase& object, const Link& link, uint32_t number, std::string* bufferId)
{
    const uint32_t b = object.getIndex();
    // The number is part of the id because several slave protocols can offer the same object.
    // Input 12 is "DI_3_12" under number 3 and "DI_4_12" under number 4, while its master element
    // is "DI_12".
    const std::string id = ObjectId(kind, number, b);

    SetupNode element = objects.AddChild("Object");
    element.SetAttribute("type", KindText(kind));
    element.SetAttribute("id", id);
    element.SetAttribute("idOld", b + ValueOffset(kind));
    CQv3Setup::AddressNode(protocol.getType(), link, element);
    AddObjectComment(element, protocol, object);
    *bufferId = id + "_buf";
    // For inputs the buffer has the same "idOld" as the element above. For outputs it moves to the
    // slave band, so digital output 12 has 600000012 on the element and 1000000012 on the buffer.
    AddBuffer(element, *bufferId, kind == CSetupObjectBase::DIGITAL_INPUT ? "10" : "5", b + SlaveBufferOffset(kind));
    return element;
}

} // namespace

void CQv3Setup::SlaveObjectsNode(SetupNode& objects, CSetupProtocol* protocol, uint32_t number)
{
    const log4cxx::LoggerPtr& logger = ObjectsLogger();
    CSetupSlaveObjects* slave = nullptr;
    try {
        // A protocol with neither master nor slave objects ends here and keeps its "Objects"
        // element without any of them.
        slave = &getSetup<CSetupSlaveObjects>(protocol);
    } catch (const std::exception&) {
        return;
    }

    // The links of one kind, each written as a guarded step (a failure,
    // above all an object without master element, ends that object and the
    // next one follows): its element, then chain(link, element, buffer id).
    auto writeLinks = [&](CSetupObjectBase::EObjectType kind, uint32_t count, auto linkAt, auto chain) {
        LOG4CXX_DEBUG(logger, "add slave " << KindText(kind) << " objects");
        for (uint32_t p = 0; p < count; ++p) {
            try {
                LOG4CXX_DEBUG(logger, "add " << KindText(kind) << " object: " << p);
                // A missing link or a link without an object is skipped before anything is
                // written, unlike a failure later on, which leaves a partly written element.
                const auto* link = linkAt(p);
                const CSetupObjectBase* object = link ? slave->object(*link) : nullptr;
                if (object == nullptr)
                    continue;
                std::string bufferId;
                SetupNode element = WriteSlaveObject(objects, *protocol, kind, *object, *link, number, &bufferId);
                // The element and its buffer are complete before the chain is built, because the
                // chain refers to the buffer by its id.
                chain(*link, element, bufferId);
            } catch (const std::exception&) {
                // What was written stays.
            }
        }
    };

    writeLinks(CSetupObjectBase::DIGITAL_INPUT, slave->getDigitalInputCount(),
               [&](uint32_t p) { return slave->getDigitalInput(p); },
               [&](const CSetupSlaveObjects::SDigitalInputLink& link, SetupNode&, const std::string& bufferId) {
                   // The object is fetched again from the link because writeLinks holds it only as
                   // the common base class, while the filters need the digital input itself.
                   if (auto* di = slave->object(link))
                       AddDigitalInputFilters(di, bufferId);
               });

    writeLinks(CSetupObjectBase::ANALOG_INPUT, slave->getAnalogInputCount(),
               [&](uint32_t p) { return slave->getAnalogInput(p); },
               [&](const CSetupSlaveObjects::SAnalogInputLink& link, SetupNode&, const std::string& bufferId) {
                   // The limits come from the link, so each slave protocol brings its own scaling
                   // to the shared object.
                   if (auto* ai = slave->object(link))
                       AddAnalogInputFilters(ai, bufferId, link.scaleMin, link.scaleMax);
               });

    writeLinks(CSetupObjectBase::COUNTER_INPUT, slave->getCounterInputCount(),
               [&](uint32_t p) { return slave->getCounterInput(p); },
               [&](const CSetupSlaveObjects::SCounterInputLink& link, SetupNode&, const std::string& bufferId) {
                   const uint32_t b = link.objectIndex;
                   auto* counter = slave->object(link);
                   const float deadband = counter ? counter->getDeadband() : 0.0f;
                   // The chain of an input hangs under the master object's element, not under the
                   // slave's. If no such element exists, this throws and the slave object stays
                   // without a chain.
                   SetupNode master = FindNode(Id("CN_", b));
                   SetupNode update = FilterUnder(master, "UpdateLatest",
                                                  [&](SetupNode& f) { AddTarget(f, Id("CN_", b) + "_value"); });
                   SetupNode dead = FilterUnder(update, "Deadband", [&](SetupNode& f) {
                       // A deadband of 0 leaves the filter without a value. The filter itself is
                       // made in any case, so the chain has the same shape for every counter.
                       if (deadband != 0.0f)
                           f.AddChild("Deadband").SetText(deadband);
                   });
                   SetupNode proxy = FilterUnder(dead, "Proxy");
                   // A second slave that uses the same counter finds all four filters in place,
                   // and only its own buffer is added as a further target.
                   SetupNode add = FilterUnder(proxy, "AddToBuffer");
                   AddTarget(add, bufferId);
               });

    // Outputs: the slave element takes the command and hands it to the
    // master object's buffer, behind the master protocol's status DI when
    // it has one.
    auto writeOutputChain = [&](CSetupObjectBase::EObjectType kind) {
        // The kind is captured by value because the returned function is called after
        // writeOutputChain has ended.
        return [this, kind](const auto& link, SetupNode& element, const std::string& bufferId) {
            const uint32_t b = link.objectIndex;
            // The response path runs the other way: what comes back for the command is put into
            // the slave object's own buffer. It carries the same "idOld" as that buffer.
            SetupNode response = element.AddChild("Response");
            SetupNode responseFilter = response.AddChild("Filter");
            responseFilter.SetAttribute("idOld", b + SlaveBufferOffset(kind));
            responseFilter.SetAttribute("class", "AddToBuffer");
            AddTarget(responseFilter, bufferId);

            const std::string masterId = ObjectId(kind, b);
            SetupNode master = FindNode(masterId);
            // For outputs the chain starts at the slave's element, where the command arrives. The
            // head moves below the "Assert" filter if there is one, so the rest hangs behind that
            // check.
            SetupNode head = element;
            // The master object's parent is the "Objects" element of its protocol, and the status
            // input is a sibling there. Without one the lookup gives an empty node, the id is null
            // and the "Assert" filter is left out.
            XMLNode status = master.getParentNode().getChildNodeWithAttribute("Object", "status", "true");
            const char* statusId = status.getAttribute("id");
            if (statusId) {
                const std::string ref = std::string(statusId) + "_value";
                head = FilterUnder(element, "Assert", [&](SetupNode& f) { f.AddChild("Ref").SetText(ref); });
            }
            SetupNode update =
                FilterUnder(head, "UpdateLatest", [&](SetupNode& f) { AddTarget(f, masterId + "_value"); });
            SetupNode add = FilterUnder(update, "AddToBuffer");
            // Names the buffer that MasterObjectsNode made through AddOutputBuffer, so the text
            // after the master id has to be the same in both places.
            AddTarget(add, masterId + "_buf");
        };
    };
    writeLinks(CSetupObjectBase::DIGITAL_OUTPUT, slave->getDigitalOutputCount(),
               [&](uint32_t p) { return slave->getDigitalOutput(p); },
               writeOutputChain(CSetupObjectBase::DIGITAL_OUTPUT));
    writeLinks(CSetupObjectBase::ANALOG_OUTPUT, slave->getAnalogOutputCount(),
               [&](uint32_t p) { return slave->getAnalogOutput(p); }, writeOutputChain(CSetupObjectBase::ANALOG_OUTPUT));
}

void CQv3Setup::RegisterNode(const std::string& id, const SetupNode& node)
{
    // If an id is registered twice, the first element keeps it and the later one is ignored.
    m_nodesById.emplace(id, node);
}

SetupNode CQv3Setup::FindNode(const std::string& id)
{
    // The map is only a shortcut. Elements that were not registered, such as those of a supplied
    // setup, are found by the search through the whole tree.
    auto entry = m_nodesById.find(id);
    if (entry != m_nodesById.end())
        return entry->second;
    // Throws std::runtime_error "element not found" when there is none.
    return m_root.FindById(id);
}

void CQv3Setup::AddDigitalInputFilters(CSetupObjectDigitalInput* di, const std::string& bufferId)
{
    if (!di)
        return;
    const std::string id = Id("DI_", di->getIndex());
    // The handle moves down the chain with each filter. An inverted input with fallback gets
    // "Inversion", "Fallback", "UpdateLatest", "Change" and "AddToBuffer", each inside the one
    // before.
    SetupNode element = FindNode(id);
    if (di->isInverted())
        element = FilterUnder(element, "Inversion");
    if (di->isForceFallback())
        element = FilterUnder(element, "Fallback", [](SetupNode& f) { f.AddChild("Value").SetText("1"); });
    SetupNode update = FilterUnder(element, "UpdateLatest", [&](SetupNode& f) { AddTarget(f, id + "_value"); });
    SetupNode change = FilterUnder(update, "Change");
    SetupNode add = FilterUnder(change, "AddToBuffer");
    // Calling this again for another buffer walks the same filters and only adds a target, so one
    // change of the input reaches all its buffers.
    AddTarget(add, bufferId);
}

void CQv3Setup::AddAnalogInputFilters(CSetupObjectAnalogInput* ai, const std::string& bufferId, float scaleMin,
                                      float scaleMax)
{
    if (!ai)
        return;
    const std::string id = Id("AI_", ai->getIndex());
    SetupNode element = FindNode(id);
    // MasterObjectsNode may have put a "Normalization" filter under the object. The chain has to
    // continue inside it so that scaling works on the normalised value and not on the raw one.
    XMLNode normalization = element.getChildNodeWithAttribute("Filter", "class", "Normalization");
    if (!normalization.isEmpty())
        element = normalization;
    // Limits of 0 and 0 mean that no scaling was set, and the filter is left out entirely.
    if (scaleMin != 0.0f || scaleMax != 0.0f) {
        element = FilterUnder(element, "Scaling", [&](SetupNode& f) {
            if (scaleMax != 0.0f)
                f.AddChild("Max").SetText(scaleMax);
            // With limits 0 and 100 the filter gets "Max" 100 and the symmetric range
            // "-Max...+Max". With 4 and 20 it gets both limits and "Min...Max".
            if (scaleMin == 0.0f) {
                f.AddChild("To").SetText("-Max...+Max");
            } else {
                f.AddChild("To").SetText("Min...Max");
                f.AddChild("Min").SetText(scaleMin);
            }
        });
    }
    SetupNode update = FilterUnder(element, "UpdateLatest", [&](SetupNode& f) { AddTarget(f, id + "_value"); });
    const float deadband = ai->getDeadband();
    // As with counters, the filter is always part of the chain, and a deadband of 0 only leaves
    // out its value.
    SetupNode dead = FilterUnder(update, "Deadband", [&](SetupNode& f) {
        if (deadband != 0.0f)
            f.AddChild("Deadband").SetText(deadband);
    });
    SetupNode add = FilterUnder(dead, "AddToBuffer");
    AddTarget(add, bufferId);
}

// ---------------------------------------------------------------------------
// Objects at the same address
// ---------------------------------------------------------------------------

uint32_t CQv3Setup::CountEqualObjects(const SetupNode& element)
{
    // The element is compared with all objects of its parent, itself included, so an object
    // without duplicates gives 1. An element without a parent gives 0.
    const AddressValues mine = ReadAddressValues(element);
    const XMLNode parent = element.getParentNode();
    uint32_t count = 0;
    const int n = parent.nChildNode("Object");
    // The flag for compared values is not asked for here, so an object that shares no readable
    // value with this one counts as equal too. MergeDuplicateObjects is stricter and requires at
    // least one.
    for (int i = 0; i < n; ++i)
        if (SameAddress(mine, ReadAddressValues(parent.getChildNode("Object", i)), nullptr))
            ++count;
    return count;
}

void CQv3Setup::MergeDuplicateObjects(const SetupNode& root)
{
    const std::string deviceId = root.GetAttribute("device");
    // The root names its own device, so only the "Device" element with that id is processed. A
    // document without it is left unchanged.
    const XMLNode device = root.getChildNodeWithAttribute("Device", "id", deviceId.c_str());
    if (device.isEmpty())
        return;

    for (int c = 0; c < device.nChildNode("Channel"); ++c) {
        const XMLNode channel = device.getChildNode("Channel", c);
        for (int v = 0; v < channel.nChildNode("Device"); ++v) {
            const SetupNode objects = SetupNode(channel.getChildNode("Device", v)).GetChild("Objects");
            // Taken once and lowered with each deletion, so that both loops stay within the
            // objects that remain.
            int n = objects.nChildNode("Object");
            for (int i = 0; i < n; ++i) {
                SetupNode first = objects.getChildNode("Object", i);
                // Address 0 is not treated as a real address: objects that carry it never collect
                // duplicates, however many there are.
                if (HasAddressZero(first))
                    continue;
                // Read once, since merging moves only values and filters into the first element
                // and leaves its address as it was. All later objects are compared with this first
                // one, not with each other.
                const AddressValues firstValues = ReadAddressValues(first);
                const char* type = first.getAttribute("type");
                const bool isDigitalOutput = type && std::string(type) == "DO";
                // Stays empty until the first duplicate turns up, so an object without duplicates
                // keeps its chain unchanged.
                SetupNode proxy;
                // The index advances only when nothing was deleted. If the object at 1 of 4 is
                // removed, the one from position 2 moves to 1 and must be looked at next.
                for (int j = i + 1; j < n;) {
                    SetupNode other = objects.getChildNode("Object", j);
                    bool compared = false;
                    // Having no value in common also reads as equal, so the flag is tested as
                    // well. Otherwise objects without any address data would be merged into one.
                    if (!SameAddress(firstValues, ReadAddressValues(other), &compared) || !compared) {
                        ++j;
                        continue;
                    }
                    // Outputs are targets of other elements, so their duplicates vanish once the
                    // references point elsewhere. Inputs are sources with a chain of their own, so
                    // their values and filters have to be moved over.
                    if (isDigitalOutput) {
                        // Whatever referred to the duplicate's buffer and
                        // value now refers to the first one's.
                        Repoint(root, ChildId(other, "Buffer"), ChildId(first, "Buffer"));
                        // Both ids are read from the duplicate, so the references have to be
                        // changed before it is deleted. A missing id on either side changes
                        // nothing.
                        Repoint(root, ChildId(other, "MxValue"), ChildId(first, "MxValue"));
                    } else {
                        if (proxy.isEmpty()) {
                            // The first element's chain goes under a proxy
                            // filter that collects the chains of all.
                            SetupNode firstFilter = GetOrAddChild(first, "Filter");
                            // The first element's filter has to be fetched before this line, since
                            // the proxy may be added as a further "Filter" child and the two must
                            // be told apart.
                            proxy = GetOrAddChildWithAttribute(first, "Filter", "class", "Proxy");
                            // If the first element already begins with a "Proxy" filter, both
                            // handles name the same element, and it must not be appended to
                            // itself.
                            if (firstFilter.record() != proxy.record())
                                proxy.AppendChild(firstFilter);
                        }
                        // The value moves over with its id unchanged, so filters that refer to it
                        // still find it. The first element then holds one "MxValue" for each
                        // merged object that had one.
                        XMLNode value = other.getChildNode("MxValue");
                        if (!value.isEmpty())
                            first.AppendChild(value);
                        XMLNode filter = other.getChildNode("Filter");
                        if (!filter.isEmpty())
                            proxy.AppendChild(filter);
                    }
                    // Runs last for both kinds, after everything worth keeping has been moved or
                    // redirected. What is still inside the duplicate, its address and comment for
                    // instance, goes with it.
                    other.deleteNodeContent();
                    --n;
                }
            }
        }
    }
}
