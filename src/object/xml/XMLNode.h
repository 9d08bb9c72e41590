#pragma once
// In-memory XML element tree with its parser and writer.
//
// An XMLNode is a handle to one element record; copies of a handle share the
// record (reference counted), and a handle without record is the empty node.
// Every lookup that finds nothing answers the empty node, a null pointer, -1
// or an all-null entry; no operation throws. Element and attribute names
// compare without regard to ASCII letter case. Strings are NUL-terminated
// bytes in the document's encoding (UTF-8 at run time); the tree never
// converts them.
//
// A tree is a plain data structure: it is edited by one thread at a time.
// The reference counts are atomic, so handles of one tree may be copied and
// released in several threads that only read it (the web server renders the
// setup tree from its own threads).
#include <cstddef>
#include <iosfwd>

namespace log4cxx {
namespace helpers {
class CharMessageBuffer;
}
} // namespace log4cxx

// Result codes of the parser, the file writer and the Base64 codec. The text
// of each is answered by XMLNode::getError.
enum XMLError {
    eXMLErrorNone = 0,
    eXMLWarnUnmatchedEndTag = 1,   // an element closed by another name or still open at the end
    eXMLWarnNoTagFound = 2,        // the text holds no element
    eXMLErrorNoData = 3,           // empty file
    eXMLErrorMissingStartTagName = 4,
    eXMLErrorMissingEndTagName = 5,
    eXMLErrorUnmatchedEndTag = 6,
    eXMLErrorUnmatchedClearEnd = 7,
    eXMLErrorUnexpectedToken = 8,
    eXMLErrorNoElements = 9,       // parseString given no text
    eXMLErrorFileNotFound = 10,
    eXMLErrorFirstTagNotFound = 11,
    eXMLErrorUnknownEntity = 12,
    eXMLErrorCharCodeAbove255 = 13,
    eXMLErrorWideConversion = 14,
    eXMLErrorCannotOpenForWriting = 15,
    eXMLErrorCannotWrite = 16,
    eXMLWarnBase64LengthNotMultipleOf4 = 17,
    eXMLErrorBase64IllegalChar = 18,
    eXMLWarnBase64Truncated = 19,
    eXMLErrorBase64BufferTooSmall = 20
};

// Multi-byte encodings the parser can step through. The fixed underlying
// type makes every int a value of the type, so configureParser can refuse a
// number outside the list instead of reading an invalid enumeration value.
enum XMLEncoding : int {
    eXMLEncodingUnknown = 0,
    eXMLEncodingUTF8 = 1,
    eXMLEncodingSingleByte = 2,   // ISO-8859-1 and the like
    eXMLEncodingShiftJIS = 3,
    eXMLEncodingGB2312 = 4,
    eXMLEncodingBig5 = 5,
    eXMLEncodingGBK = 6
};

// Kinds of the content of an element, also used in its order array.
enum XMLContentKind {
    eXMLContentChild = 0,
    eXMLContentAttribute = 1,
    eXMLContentText = 2,
    eXMLContentClear = 3,
    eXMLContentNone = 4
};

// Result of a parse: code, and line and column (from 1) where it stopped.
struct XMLResults {
    XMLError error;
    int line;
    int column;
};

// One attribute: name and value (value null for an attribute written without
// "=" and value). The strings belong to the element.
struct XMLAttributeEntry {
    const char* name;
    const char* value;
};

// A clear section (CDATA, comment, DOCTYPE, PRE block): the raw text between
// the markers. The markers are not owned by the element.
struct XMLClearSection {
    const char* value;
    const char* openMarker;
    const char* closeMarker;
};

class XMLNode;

// One piece of an element's content, in document order (XMLNode::getContent).
struct XMLNodeContent;

class XMLNode {
public:
    // The shared element record; defined where the tree is implemented.
    struct XMLNodeDataTag;

    // ---- creation, copying, release ----
    XMLNode();                                   // the empty node
    XMLNode(const XMLNode& other);               // shares other's element
    XMLNode(XMLNode&& other) noexcept;           // takes over other's element
    XMLNode& operator=(const XMLNode& other);
    XMLNode& operator=(XMLNode&& other) noexcept;
    ~XMLNode();

    // The process-wide empty handle.
    static XMLNode emptyNode();
    // A new root element (no parent) named name (nameless when name is null).
    static XMLNode createXMLTopNode(const char* name, bool isDeclaration = false);
    // Detaches this element from its parent and frees the content of its
    // whole subtree; this handle then refers to a nameless, empty element.
    void deleteNodeContent();
    // Independent copy of the subtree, without parent.
    XMLNode deepCopy() const;

    // ---- reading ----
    bool isEmpty() const;
    const char* getTagName() const;
    bool isDeclarationNode() const;
    int nChildNode() const;
    int nChildNode(const char* name) const;
    int textCount() const;
    int clearCount() const;
    int attributeCount() const;
    int contentCount() const;   // children + texts + clear sections + attributes

    // The i-th child element; empty node when out of range.
    XMLNode getChildNode(int i = 0) const;
    // Next child named name from *pos (from 0 when pos is null); on a match
    // *pos becomes its index + 1, otherwise *pos is left unchanged.
    XMLNode getChildNode(const char* name, int* pos) const;
    // The (i + 1)-th child named name; i < 0 gives the last one.
    XMLNode getChildNode(const char* name, int i = 0) const;
    // Next child named tag (from *pos) that has an attribute attrName whose
    // value equals attrValue without regard to case (any value when attrValue
    // is null).
    XMLNode getChildNodeWithAttribute(const char* tag, const char* attrName,
                                      const char* attrValue = nullptr, int* pos = nullptr) const;

    // Value of the next attribute named name from *pos; null when it has no
    // value or there is none (then *pos is unchanged).
    const char* getAttribute(const char* name, int* pos) const;
    // Value of the (j + 1)-th attribute named name (j <= 0: the first).
    const char* getAttribute(const char* name, int j = 0) const;
    bool isAttributeSet(const char* name) const;
    XMLAttributeEntry getAttributeAt(int i) const;
    const char* getAttributeNameAt(int i) const;
    const char* getAttributeValueAt(int i) const;

    const char* getText(int i = 0) const;
    XMLClearSection getClear(int i = 0) const;
    XMLNode getParentNode() const;
    XMLNodeContent getContent(int i) const;

    // Walks path (pieces cut at separator) from here, each piece selecting the
    // first child of that name; a missing piece answers the empty node or,
    // with createMissing, is added as a new child.
    XMLNode findChildByPath(const char* path, bool createMissing = false, char separator = '/');

    // Index of the text field / clear section whose string is that very
    // pointer (null: 0 when there is one); -1 when not found.
    int indexOfText(const char* text) const;
    int indexOfClear(const char* value) const;

    // Positions in the order array (document order of children, texts and
    // clear sections); -1 when there is no such item.
    int orderPositionOfText(int i) const;
    int orderPositionOfText(const char* text) const;
    int orderPositionOfClear(int i) const;
    int orderPositionOfClear(const char* value) const;
    int orderPositionOfClear(const XMLClearSection* section) const;
    int orderPositionOfChild(int i) const;
    int orderPositionOfChild(const XMLNode& child) const;
    int orderPositionOfChild(const char* name, int count) const;

    // ---- editing ----
    // Plain forms store a copy of the caller's string; Owned forms take over a
    // string allocated with malloc (freed at once when it cannot be stored).
    // Positions are order positions; a negative one, or one at or beyond the
    // end, appends.
    XMLNode addChild(const char* name, bool isDeclaration = false, int pos = -1);
    XMLNode addChildOwned(char* name, bool isDeclaration = false, int pos = -1);
    XMLNode addChildNode(const XMLNode& child, int pos = -1);

    const char* insertText(const char* text, int pos = -1);
    const char* insertTextOwned(char* text, int pos = -1);
    XMLClearSection insertClear(const char* value, const char* openMarker = nullptr,
                                const char* closeMarker = nullptr, int pos = -1);
    XMLClearSection insertClearOwned(char* value, const char* openMarker = nullptr,
                                     const char* closeMarker = nullptr, int pos = -1);

    XMLAttributeEntry appendAttribute(const char* name, const char* value);
    XMLAttributeEntry appendAttributeOwned(char* name, char* value);
    XMLAttributeEntry updateAttribute(const char* value, const char* newName, const char* oldName);
    XMLAttributeEntry updateAttributeOwned(char* value, char* newName, const char* oldName);
    XMLAttributeEntry updateAttribute(const char* value, const char* name, int i);
    XMLAttributeEntry updateAttributeOwned(char* value, char* name, int i);
    XMLAttributeEntry updateAttribute(const XMLAttributeEntry* newEntry, const XMLAttributeEntry* oldEntry);

    const char* updateText(const char* text, int i = 0);
    const char* updateTextOwned(char* text, int i = 0);
    const char* updateText(const char* text, const char* oldText);
    const char* updateTextOwned(char* text, const char* oldText);

    XMLClearSection replaceClear(const char* value, int i = 0);
    XMLClearSection replaceClearOwned(char* value, int i = 0);
    XMLClearSection replaceClear(const char* value, const char* oldValue);
    XMLClearSection replaceClearOwned(char* value, const char* oldValue);
    XMLClearSection replaceClear(const XMLClearSection* newSection, const XMLClearSection* oldSection);

    void rename(const char* name);
    void renameOwned(char* name);

    void removeAttribute(int i);
    void removeAttribute(const char* name);
    void removeAttribute(const XMLAttributeEntry* entry);
    void removeText(int i);
    void removeText(const char* text);
    void removeClear(int i);
    void removeClear(const char* value);
    void removeClear(const XMLClearSection* section);

    // ---- parsing ----
    // Parses a NUL-terminated text. firstTag (may be null or empty) names the
    // element to answer; results (may be null) receives code, line, column.
    static XMLNode parseString(const char* text, const char* firstTag = nullptr,
                               XMLResults* results = nullptr);
    // The same for a text of the given length that need not be NUL-terminated
    // (a NUL byte inside ends the text).
    static XMLNode parseString(const char* text, std::size_t length, const char* firstTag,
                               XMLResults* results);
    // Reads the whole file and parses it like parseString.
    static XMLNode parseFile(const char* path, const char* firstTag = nullptr,
                             XMLResults* results = nullptr);
    // Parses the file or ends the process with status 255 after printing the
    // error. Only the program's main may use it; library code calls parseFile.
    static XMLNode openFileOrExit(const char* path, const char* firstTag = nullptr);

    static const char* getError(XMLError code);
    static const char* parserVersion();
    // Sets the process-wide parser options; answers 1 (encoding unchanged)
    // when encoding is not a known one, else 0.
    static char configureParser(XMLEncoding encoding = eXMLEncodingUTF8, bool guessWideText = true,
                                bool dropWhiteSpace = true, bool removeCommentsInText = true);
    static XMLEncoding detectEncoding(const void* buffer, int length, bool useEncodingAttribute = true);

    // ---- writing ----
    // The XML text of the element and its subtree (malloc; release with
    // freeXMLString); formatted != 0 gives one element per line indented with
    // tabs. *size receives the length. Null for the empty node.
    char* createXMLString(int formatted = 1, int* size = nullptr) const;
    // Renders record at level (-1 compact, >= 0 formatted with that many
    // tabs) into buffer, or only counts when buffer is null; answers the
    // number of bytes.
    static int CreateXMLStringR(XMLNodeDataTag* record, char* buffer, int level);
    // Writes the element to a file with byte-order mark and XML declaration.
    XMLError saveToFile(const char* path, const char* encodingName = nullptr, bool formatted = true) const;

    // The element record, for the tree's own implementation.
    XMLNodeDataTag* record() const { return d; }

private:
    friend struct XMLNodeAccess;
    // Takes over one reference already counted on record.
    explicit XMLNode(XMLNodeDataTag* record) : d(record) {}
    void emptyTheNode(bool force);

    XMLNodeDataTag* d;
};

struct XMLNodeContent {
    XMLContentKind kind;
    XMLNode child;
    XMLAttributeEntry attribute;
    const char* text;
    XMLClearSection clear;
};
typedef XMLNodeContent XMLNodeContents;

// Releases a string answered by XMLNode::createXMLString; null is allowed.
void freeXMLString(char* text);

// Writes the element's compact text; the empty node writes nothing.
std::ostream& operator<<(std::ostream& os, const XMLNode& node);
std::ostream& operator<<(log4cxx::helpers::CharMessageBuffer& buffer, const XMLNode& node);

// Fills line and column (from 1) of the byte index in text.
void CountLinesAndColumns(const char* text, int index, XMLResults* results);

// Value helpers for attribute and text values that may be null.
char xmlTextToByte(const char* text, char defaultValue = 0);
int xmlTextToInt(const char* text, int defaultValue = 0);
long xmlTextToLong(const char* text, long defaultValue = 0);
double xmlTextToDouble(const char* text, double defaultValue = 0.0);
const char* xmlTextOrDefault(const char* text, const char* defaultValue = "");
char xmlTextFirstChar(const char* text, char defaultValue = 0);

// Reusable buffer for escaping texts with the five XML entities.
class XMLEscaper {
public:
    XMLEscaper() = default;
    ~XMLEscaper();
    XMLEscaper(const XMLEscaper&) = delete;
    XMLEscaper& operator=(const XMLEscaper&) = delete;
    // The escaped text, valid until the next call or the escaper's end.
    char* escape(const char* text);
    void release();

private:
    char* m_buffer = nullptr;
    int m_size = 0;
};

// Base64 (RFC 4648 alphabet, "=" padding) with a reusable output buffer.
class XMLBase64Codec {
public:
    XMLBase64Codec() = default;
    ~XMLBase64Codec();
    XMLBase64Codec(const XMLBase64Codec&) = delete;
    XMLBase64Codec& operator=(const XMLBase64Codec&) = delete;

    // Size of the encoded text with its NUL (and line feeds when formatted).
    static int encodedLength(int n, bool formatted = false);
    // Encoded text in the codec's buffer; formatted breaks lines at 72 characters.
    char* encode(const unsigned char* bytes, int n, bool formatted = false);
    // Number of bytes text decodes to.
    static int decodedSize(const char* text, XMLError* error = nullptr);
    // Decodes into buffer of n bytes: 2 complete, 1 truncated but usable, 0 failed.
    static int decodeInto(const char* text, unsigned char* buffer, int n, XMLError* error = nullptr);
    // Decoded bytes in the codec's buffer, or null; *size receives their number.
    unsigned char* decode(const char* text, int* size = nullptr, XMLError* error = nullptr);

private:
    void reserve(int size);
    unsigned char* m_buffer = nullptr;
    int m_size = 0;
};
