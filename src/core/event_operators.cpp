// Event operators of Observable.
#include "observable.hpp"

namespace core {

PyMethodDef event_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
