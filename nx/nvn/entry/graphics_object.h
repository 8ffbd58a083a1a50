// The base of every host graphics object kept in the object registry under
// its guest object's address.
#pragma once

namespace nx::nvn {

class Object {
public:
    virtual ~Object() = default;

protected:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
};

} // namespace nx::nvn
