#include "corvane/yuv_image.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "base/log.h"

namespace tavro {
namespace recording {

using tavro::base::ERROR_LOG;
using tavro::base::INFO_LOG;

yuv_image::yuv_image(const std::string& folder) : log_folder(folder) {}

bool yuv_image::load(const std::string& path) {
  if (is_open()) close();
  clear();
  open(path, std::ios::in | std::ios::binary);
  if (!is_open()) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to find yuv file %s", path.c_str());
    return false;
  }
  if (!read_header()) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to read yuv header %s", path.c_str());
    return false;
  }
  if (!read_frame()) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to read yuv frame %s", path.c_str());
    return false;
  }
  TAVRO_LOG_DIR(log_folder.c_str(), INFO_LOG, "log yuv file %s success.", path.c_str());
  return true;
}

namespace {

// strtoul in base 0 of the field without its first character, kept in 32
// bits; text that is not a number gives 0.
uint32_t header_number(const std::string& field) {
  const std::string digits = field.substr(1);
  return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 0));
}

}  // namespace

bool yuv_image::read_header() {
  clear();
  seekg(0, std::ios::beg);
  char bytes[kHeaderBytes];
  read(bytes, kHeaderBytes);
  const std::string text(bytes, static_cast<size_t>(gcount()));
  // Blank-separated; two blanks make an empty field, a blank at the very end
  // adds none (getline's rule).
  std::vector<std::string> fields;
  std::istringstream split(text);
  for (std::string field; std::getline(split, field, ' ');) fields.push_back(field);
  // A short file or an empty size field has no usable header either.
  if (text.size() != kHeaderBytes || fields.size() != 7 || fields[1].empty() || fields[2].empty()) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to parse header info %s", text.c_str());
    return false;
  }
  const uint32_t w = header_number(fields[1]);
  const uint32_t h = header_number(fields[2]);
  if (w == 0 || w % 2 != 0 || w > kMaxSide) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "invalid width %u from yuv header", w);
    return false;
  }
  if (h == 0 || h % 2 != 0 || h > kMaxSide) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "invalid height %u from yuv header", h);
    return false;
  }
  width = w;
  height = h;
  return true;
}

bool yuv_image::read_frame() {
  clear();
  seekg(0, std::ios::end);
  const std::streamoff length = tellg();
  seekg(kFrameOffset, std::ios::beg);

  const int32_t ys = i420_picture::aligned_stride(width);
  const int32_t cs = i420_picture::aligned_stride(width / 2);
  std::unique_ptr<uint8_t[]> planes[3] = {
      std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(ys) * height]),
      std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(cs) * height / 2]),
      std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(cs) * height / 2])};
  if (!planes[0] || !planes[1] || !planes[2]) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "no memory for a %ux%u yuv frame", width, height);
    return false;
  }
  const uint32_t row_bytes[3] = {width, width / 2, width / 2};
  const uint32_t rows[3] = {height, height / 2, height / 2};
  const int32_t strides[3] = {ys, cs, cs};
  for (int p = 0; p < 3; ++p) {
    for (uint32_t r = 0; r < rows[p]; ++r) {
      // A short read sets end-of-file; it is noticed before the next row.
      if (eof()) {
        TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "eof when reading yuv file");
        if (p == 0) TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to read scalar y from yuv");
        if (p == 1) TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "fail to read scalar u from yuv");
        return false;
      }
      read(reinterpret_cast<char*>(planes[p].get()) + static_cast<size_t>(r) * strides[p],
           row_bytes[p]);
    }
  }
  // No row follows the last V row: a file that ends inside it is caught here.
  if (eof() || fail()) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "eof when reading yuv file");
    return false;
  }
  if (tellg() != length) {
    TAVRO_LOG_DIR(log_folder.c_str(), ERROR_LOG, "yuv file is not complete");
    return false;
  }
  i420_picture loaded;
  loaded.set_planes(0, width, height, ys, cs, cs, planes[0].release(), planes[1].release(),
                    planes[2].release(), i420_picture::kAdopted);
  frame.swap(loaded);
  return true;
}

}  // namespace recording
}  // namespace tavro
