// Hooks of the file formats for the test suite.
#include "py/bind/nb.h"

#include "gralven/io/shapefile.h"
#include "py/bind/routines.h"

namespace gralven::py {

void bind_testing_io(nb::module_& t) {
  // Stops the next shapefile write part way through replacing its files, as
  // a killed writer would: the files replaced so far stay, the rest do not.
  t.def("stop_shapefile_commit_at", [](int step) { io::shapefile::stop_commit_at_for_testing(step); });
}

}  // namespace gralven::py
