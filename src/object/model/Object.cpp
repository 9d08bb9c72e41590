/*
 * Gives the root class's virtual destructor its single out-of-line definition.
 */
#include "object/model/Object.h"

namespace Gateway::Object {

Object::~Object() = default;

} // namespace Gateway::Object
