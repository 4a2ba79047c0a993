// Transform operators of Observable.
#include "observable.hpp"

namespace core {

PyMethodDef transform_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
