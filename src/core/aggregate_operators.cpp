// Aggregate operators of Observable.
#include "observable.hpp"

namespace core {

PyMethodDef aggregate_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace core
