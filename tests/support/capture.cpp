// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/capture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

// The constructor either throws before redirecting anything or ends with descriptor 2 pointing
// into file_ and saved_ holding a duplicate of the original descriptor 2.
StderrCapture::StderrCapture() : file_(std::tmpfile()), saved_(-1) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  // Flushing first keeps text stdio still buffers from before the capture out of the temporary
  // file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  restore();
  std::fclose(file_);
}

void StderrCapture::restore() {
  // saved_ is -1 once restored, so text() and the destructor can both call this and only the first
  // call acts.
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  restore();
  std::string out;
  // Rewinding reads from the start each time, so a later text() call returns the same bytes again.
  std::rewind(file_);
  for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
  return out;
}

MemoryOutput::MemoryOutput() : file_(::open_memstream(&data_, &size_)) {
  if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
}

MemoryOutput::~MemoryOutput() {
  std::fclose(file_);
  std::free(data_);
}

std::string MemoryOutput::text() {
  // open_memstream updates data_ and size_ only on flush or close, so the flush comes before
  // reading them.
  std::fflush(file_);
  return std::string(data_, size_);
}

}  // namespace testsupport
