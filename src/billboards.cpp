#include "billboards.hpp"

namespace korvath {

std::vector<Prop> place_auto_billboards(const Doc&) { return {}; }

}  // namespace korvath
