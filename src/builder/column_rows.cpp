#include "builder/column_rows.h"

namespace quarvel {

void SortColumnsByRow(const ColumnRows* columns, std::uint32_t n, int height, bool byTop, std::uint16_t* at,
                      std::uint16_t* list) {
  for (std::uint32_t x = 1; x <= n; ++x) ++at[(byTop ? columns[x].top : columns[x].bottom) + 1];
  for (int y = 1; y <= height + 1; ++y) at[y] = static_cast<std::uint16_t>(at[y] + at[y - 1]);
  for (std::uint32_t x = 1; x <= n; ++x) {
    list[at[byTop ? columns[x].top : columns[x].bottom]++] = static_cast<std::uint16_t>(x);
  }
}

}  // namespace quarvel
