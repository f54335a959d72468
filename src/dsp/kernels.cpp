#include "dsp/kernels.h"

#include <cstdlib>
#include <cstring>

namespace tolm {
namespace {

KernelTable make_plain() {
  KernelTable t;
  t.name = "plain";
  t.pursuit = {select_atom_plain, deflate_candidates_plain, deflate_and_select_plain};
  t.colour = plain_colour_kernels();
  return t;
}

}  // namespace

KernelTable choose_kernels(const char* setting) {
  KernelTable table = make_plain();
  if (setting && std::strcmp(setting, "plain") == 0) return table;
  if (const std::vector<ColourKernels> twins = colour_kernel_twins(); !twins.empty()) table.colour = twins.front();
  return table;
}

const KernelTable& plain_kernels() {
  static const KernelTable table = make_plain();
  return table;
}

const KernelTable& kernels() {
  static const KernelTable table = choose_kernels(std::getenv("TOLM_KERNELS"));
  return table;
}

}  // namespace tolm
