// The decoders behind openImage(), one per format, each given the file
// with its signature peeked. Each returns null with `error` set when the
// file is not an image it can read.
#ifndef KORVANE_CONTROLLER_IMAGE_DECODERS_H_
#define KORVANE_CONTROLLER_IMAGE_DECODERS_H_

#include <memory>
#include <string>

#include "controller/image_source.h"
#include "controller/input_file.h"

namespace korvane::controller {

std::unique_ptr<ImageSource> openPng(std::unique_ptr<InputFile> file, std::string* error);
std::unique_ptr<ImageSource> openPnm(std::unique_ptr<InputFile> file, std::string* error);

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_IMAGE_DECODERS_H_
