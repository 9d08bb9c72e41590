// Temporary bodies so the library links while the tree is implemented.
#include "object/xml/XMLNode.h"

#include <cstdlib>
#include <ostream>

// Gives the XML tree's interface inert bodies, so code that uses it links and runs as if each
// document were empty. Handles built here hold a null record, lookups answer the empty node, null,
// -1 or a null entry, and edits store nothing. No state is kept between calls, so no order of
// calls matters. The one duty carried out in full is ownership: the Owned forms free the strings
// handed to them. The record type is an empty struct here, so XMLNodeData.h, which defines the
// same type with its fields, cannot be included in this file.
struct XMLNode::XMLNodeDataTag {};

XMLNode::XMLNode() : d(nullptr) {}
// The source is ignored and no reference is counted, so a copy is the empty node whatever it was
// taken from. Functions below that return a handle by value rely on nothing more.
XMLNode::XMLNode(const XMLNode&) : d(nullptr) {}
XMLNode::XMLNode(XMLNode&&) noexcept : d(nullptr) {}
// The target keeps the null record its constructor gave it, so self-assignment needs no special
// case.
XMLNode& XMLNode::operator=(const XMLNode&) { return *this; }
XMLNode& XMLNode::operator=(XMLNode&&) noexcept { return *this; }
// Nothing is released because the constructors above count no reference. Once one of them stores a
// counted record, this body has to drop it.
XMLNode::~XMLNode() {}
XMLNode XMLNode::emptyNode() { return XMLNode(); }
XMLNode XMLNode::createXMLTopNode(const char*, bool) { return XMLNode(); }
void XMLNode::deleteNodeContent() {}
XMLNode XMLNode::deepCopy() const { return XMLNode(); }
bool XMLNode::isEmpty() const { return true; }
const char* XMLNode::getTagName() const { return nullptr; }
bool XMLNode::isDeclarationNode() const { return false; }
// The zero counts agree with the lookups below: a loop running i from 0 to the count never enters
// its body.
int XMLNode::nChildNode() const { return 0; }
int XMLNode::nChildNode(const char*) const { return 0; }
int XMLNode::textCount() const { return 0; }
int XMLNode::clearCount() const { return 0; }
int XMLNode::attributeCount() const { return 0; }
int XMLNode::contentCount() const { return 0; }
XMLNode XMLNode::getChildNode(int) const { return XMLNode(); }
// *pos is not touched, which is the declared behaviour when nothing matches. A caller looping
// until it gets the empty node stops after the first call.
XMLNode XMLNode::getChildNode(const char*, int*) const { return XMLNode(); }
XMLNode XMLNode::getChildNode(const char*, int) const { return XMLNode(); }
XMLNode XMLNode::getChildNodeWithAttribute(const char*, const char*, const char*, int*) const { return XMLNode(); }
const char* XMLNode::getAttribute(const char*, int*) const { return nullptr; }
const char* XMLNode::getAttribute(const char*, int) const { return nullptr; }
bool XMLNode::isAttributeSet(const char*) const { return false; }
// The null name is what tells "no such attribute" from an attribute written without a value, where
// only the value is null.
XMLAttributeEntry XMLNode::getAttributeAt(int) const { return {nullptr, nullptr}; }
const char* XMLNode::getAttributeNameAt(int) const { return nullptr; }
const char* XMLNode::getAttributeValueAt(int) const { return nullptr; }
const char* XMLNode::getText(int) const { return nullptr; }
XMLClearSection XMLNode::getClear(int) const { return {nullptr, nullptr, nullptr}; }
XMLNode XMLNode::getParentNode() const { return XMLNode(); }
// The kind must be given explicitly: a zeroed one would read as eXMLContentChild, which is 0.
XMLNodeContent XMLNode::getContent(int) const { return XMLNodeContent{eXMLContentNone, XMLNode(), {nullptr, nullptr}, nullptr, {nullptr, nullptr, nullptr}}; }
XMLNode XMLNode::findChildByPath(const char*, bool, char) { return XMLNode(); }
// -1 rather than 0, since 0 is a valid index.
int XMLNode::indexOfText(const char*) const { return -1; }
int XMLNode::indexOfClear(const char*) const { return -1; }
int XMLNode::orderPositionOfText(int) const { return -1; }
int XMLNode::orderPositionOfText(const char*) const { return -1; }
int XMLNode::orderPositionOfClear(int) const { return -1; }
int XMLNode::orderPositionOfClear(const char*) const { return -1; }
int XMLNode::orderPositionOfClear(const XMLClearSection*) const { return -1; }
int XMLNode::orderPositionOfChild(int) const { return -1; }
int XMLNode::orderPositionOfChild(const XMLNode&) const { return -1; }
int XMLNode::orderPositionOfChild(const char*, int) const { return -1; }
XMLNode XMLNode::addChild(const char*, bool, int) { return XMLNode(); }
// The caller has given up name, so it is freed at once because it is not stored. It must come from
// malloc or be null, which free ignores, and must not be used after the call.
XMLNode XMLNode::addChildOwned(char* name, bool, int) { std::free(name); return XMLNode(); }
// Returning child goes through the copy constructor above, so the answer is the empty node, and
// child gains no parent.
XMLNode XMLNode::addChildNode(const XMLNode& child, int) { return child; }
const char* XMLNode::insertText(const char*, int) { return nullptr; }
const char* XMLNode::insertTextOwned(char* t, int) { std::free(t); return nullptr; }
XMLClearSection XMLNode::insertClear(const char*, const char*, const char*, int) { return {nullptr, nullptr, nullptr}; }
// Only the value is owned; the markers stay the caller's and are not freed.
XMLClearSection XMLNode::insertClearOwned(char* v, const char*, const char*, int) { std::free(v); return {nullptr, nullptr, nullptr}; }
XMLAttributeEntry XMLNode::appendAttribute(const char*, const char*) { return {nullptr, nullptr}; }
// Both strings are freed, so they must be separate allocations.
XMLAttributeEntry XMLNode::appendAttributeOwned(char* n, char* v) { std::free(n); std::free(v); return {nullptr, nullptr}; }
XMLAttributeEntry XMLNode::updateAttribute(const char*, const char*, const char*) { return {nullptr, nullptr}; }
XMLAttributeEntry XMLNode::updateAttributeOwned(char* v, char* n, const char*) { std::free(v); std::free(n); return {nullptr, nullptr}; }
XMLAttributeEntry XMLNode::updateAttribute(const char*, const char*, int) { return {nullptr, nullptr}; }
XMLAttributeEntry XMLNode::updateAttributeOwned(char* v, char* n, int) { std::free(v); std::free(n); return {nullptr, nullptr}; }
XMLAttributeEntry XMLNode::updateAttribute(const XMLAttributeEntry*, const XMLAttributeEntry*) { return {nullptr, nullptr}; }
const char* XMLNode::updateText(const char*, int) { return nullptr; }
const char* XMLNode::updateTextOwned(char* t, int) { std::free(t); return nullptr; }
const char* XMLNode::updateText(const char*, const char*) { return nullptr; }
// The old text only identifies a field and is not taken over, so it is left alone.
const char* XMLNode::updateTextOwned(char* t, const char*) { std::free(t); return nullptr; }
XMLClearSection XMLNode::replaceClear(const char*, int) { return {nullptr, nullptr, nullptr}; }
XMLClearSection XMLNode::replaceClearOwned(char* v, int) { std::free(v); return {nullptr, nullptr, nullptr}; }
XMLClearSection XMLNode::replaceClear(const char*, const char*) { return {nullptr, nullptr, nullptr}; }
XMLClearSection XMLNode::replaceClearOwned(char* v, const char*) { std::free(v); return {nullptr, nullptr, nullptr}; }
XMLClearSection XMLNode::replaceClear(const XMLClearSection*, const XMLClearSection*) { return {nullptr, nullptr, nullptr}; }
void XMLNode::rename(const char*) {}
void XMLNode::renameOwned(char* n) { std::free(n); }
void XMLNode::removeAttribute(int) {}
void XMLNode::removeAttribute(const char*) {}
void XMLNode::removeAttribute(const XMLAttributeEntry*) {}
void XMLNode::removeText(int) {}
void XMLNode::removeText(const char*) {}
void XMLNode::removeClear(int) {}
void XMLNode::removeClear(const char*) {}
void XMLNode::removeClear(const XMLClearSection*) {}
XMLNode XMLNode::parseString(const char*, const char*, XMLResults* r) { if (r) *r = {eXMLErrorNoElements, 0, 0}; return XMLNode(); }
XMLNode XMLNode::parseString(const char*, std::size_t, const char*, XMLResults* r) { if (r) *r = {eXMLErrorNoElements, 0, 0}; return XMLNode(); }
XMLNode XMLNode::parseFile(const char*, const char*, XMLResults* r) { if (r) *r = {eXMLErrorFileNotFound, 0, 0}; return XMLNode(); }
XMLNode XMLNode::openFileOrExit(const char*, const char*) { return XMLNode(); }
const char* XMLNode::getError(XMLError) { return "Unknown"; }
const char* XMLNode::parserVersion() { return "v2.40"; }
char XMLNode::configureParser(XMLEncoding, bool, bool, bool) { return 0; }
XMLEncoding XMLNode::detectEncoding(const void*, int, bool) { return eXMLEncodingUnknown; }
// The size is set along with the null result, so a caller adding up lengths adds 0.
char* XMLNode::createXMLString(int, int* size) const { if (size) *size = 0; return nullptr; }
int XMLNode::CreateXMLStringR(XMLNodeDataTag*, char*, int) { return 0; }
XMLError XMLNode::saveToFile(const char*, const char*, bool) const { return eXMLErrorNone; }
void XMLNode::emptyTheNode(bool) {}
// Pairs with the malloc promised for createXMLString.
void freeXMLString(char* t) { std::free(t); }
// Answering the same stream keeps chained output going.
std::ostream& operator<<(std::ostream& os, const XMLNode&) { return os; }
std::ostream& operator<<(log4cxx::helpers::CharMessageBuffer& b, const XMLNode&) { return reinterpret_cast<std::ostream&>(b); }
void CountLinesAndColumns(const char*, int, XMLResults*) {}
// The number helpers here answer the default for any text: xmlTextToInt("42", 7) gives 7.
char xmlTextToByte(const char*, char d) { return d; }
int xmlTextToInt(const char*, int d) { return d; }
long xmlTextToLong(const char*, long d) { return d; }
double xmlTextToDouble(const char*, double d) { return d; }
// Only null is replaced. The result is one of the two arguments, not a copy, so it lives no longer
// than that argument.
const char* xmlTextOrDefault(const char* t, const char* d) { return t ? t : d; }
char xmlTextFirstChar(const char*, char d) { return d; }
// The buffer stays null because escape allocates nothing. A body that fills it must free it here,
// as the deleted copy operations leave this object its sole owner.
XMLEscaper::~XMLEscaper() {}
char* XMLEscaper::escape(const char*) { return nullptr; }
void XMLEscaper::release() {}
XMLBase64Codec::~XMLBase64Codec() {}
int XMLBase64Codec::encodedLength(int, bool) { return 0; }
char* XMLBase64Codec::encode(const unsigned char*, int, bool) { return nullptr; }
int XMLBase64Codec::decodedSize(const char*, XMLError*) { return 0; }
// 0 is the "failed" answer. The buffer and *error are left as they were, so the return value is
// the only signal.
int XMLBase64Codec::decodeInto(const char*, unsigned char*, int, XMLError*) { return 0; }
unsigned char* XMLBase64Codec::decode(const char*, int*, XMLError*) { return nullptr; }
void XMLBase64Codec::reserve(int) {}
