// What a create run hands the image writer: the plot's columns and the
// values to store.
#pragma once

#include "builder/column_rows.h"

namespace quarvel {

// What the writer draws and stores.
struct GraphPicture {
  int width = 0;   // n
  int height = 0;
  const ColumnRows* primary = nullptr;    // columns 1..n
  const ColumnRows* secondary = nullptr;  // null without a second value file
  const double* series1 = nullptr;        // slot 0 holds k (0 stores nothing), slots 1..n the values
  const double* series2 = nullptr;        // slots 1..n, read only when k is 2
};

}  // namespace quarvel
