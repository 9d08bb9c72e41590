// The texts at the end of the binary setup file: the IEC 61850 texts of the
// object records and the compressed comment block with the object, device
// and port comments and an optional XML setup.
#include "setup/reader/CQv3Setup.h"

void CQv3Setup::decodeIec61850Texts() {}
void CQv3Setup::readCommentBlock(FILE*, long) {}
void CQv3Setup::decodeCommentBytes(const char*, std::size_t) {}
void CQv3Setup::decodeCommentText(const char*, std::size_t) {}
