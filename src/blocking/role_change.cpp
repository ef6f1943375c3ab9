#include "blocking/role_change.h"

namespace velmor::blocking::role_change {

base::Wakers& listeners() {
  static base::Wakers* w = new base::Wakers();  // never destroyed: used at exit too
  return *w;
}

}  // namespace velmor::blocking::role_change
