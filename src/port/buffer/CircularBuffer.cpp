#include "port/buffer/CircularBuffer.h"

namespace libcpp::Communication {

BufferIsEmpty::BufferIsEmpty() : std::runtime_error("Buffer is empty") {}

template class CircularBuffer<unsigned char>;

} // namespace libcpp::Communication
