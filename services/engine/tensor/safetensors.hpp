// The safetensors file format: a memory-mapped, validating reader and a writer.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "quillfen/base/error.hpp"
#include "tensor/tensor.hpp"

namespace qf::tensor {

struct Safetensors {
  std::map<std::string, Tensor> tensors;
  std::map<std::string, std::string> metadata;  // the "__metadata__" record, if any
};

// The largest header the reader accepts.
inline constexpr size_t kMaxSafetensorsHeader = size_t{100} << 20;

// Maps the file and checks all of its header before any tensor is made: the header length
// against the file size and kMaxSafetensorsHeader, a JSON object at the top (nesting at most
// three deep), known dtypes (F32, BF16, F16, U32, I32), shapes of non-negative integers
// whose non-zero dimensions multiply to at most 2^62 (a zero beside them included), two offsets per tensor with begin ≤ end inside the data area, element count × dtype size
// (overflow-checked) equal to end - begin, no two tensors overlapping, no duplicate names, and
// a "__metadata__" object of strings only. Tensors view the mapping; a tensor whose data is
// not aligned to its element size is copied into an aligned allocation.
// Errors: ErrorKind::io when the file cannot be read, ErrorKind::parse for a bad file, both
// with the context "reading <path>".
quillfen::Result<Safetensors> load_safetensors(const std::string& path);

// Writes the metadata and the tensors (4-byte types first, then by name, so that every tensor's
// data is aligned). ".safetensors" is appended to a path
// that does not end with it. The header is padded with spaces to a multiple of 8 bytes.
// Errors: ErrorKind::io with the context "writing <path>"; an empty name, the name
// "__metadata__" and texts that are not valid UTF-8 are refused (ErrorKind::argument).
quillfen::Status save_safetensors(std::string path, const std::map<std::string, Tensor>& tensors,
                                  const std::map<std::string, std::string>& metadata = {});

}  // namespace qf::tensor
