#include "controller/placement.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "quarnel/georeference.h"

namespace korvane::controller {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string numbers(const double* values, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    char number[40];
    std::snprintf(number, sizeof number, "%.17g", values[k]);
    text += (k > 0 ? "," : "") + std::string(number);
  }
  return text;
}

// The files beside `input` whose names (any case) are one of `names`, in
// the order of `names`.
std::string findBeside(const std::string& input, const std::vector<std::string>& names) {
  const std::size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : input.substr(0, slash + 1);
  std::vector<std::string> present;
  if (DIR* entries = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(entries)) present.push_back(entry->d_name);
    closedir(entries);
  }
  for (const std::string& name : names) {
    for (const std::string& file : present) {
      if (lower(file) == lower(name)) return (slash == std::string::npos ? "" : folder) + file;
    }
  }
  return "";
}

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool choosePlace(const std::string& input, const ImageFormat& format, const GivenPlace& given,
                 ChosenPlace* chosen, std::string* error) {
  *chosen = ChosenPlace();
  std::string worldFile, projectionFile;
  if (input != "-") {
    const std::string name = nameOf(input);
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::vector<std::string> worlds;
    if (dot != std::string::npos && name.size() - dot >= 3) {
      const std::string extension = name.substr(dot + 1);
      worlds.push_back(stem + "." + extension.front() + extension.back() + "w");
      worlds.push_back(stem + "." + extension + "w");
    }
    worlds.push_back(stem + ".wld");
    worldFile = findBeside(input, worlds);
    projectionFile = findBeside(input, {stem + ".prj"});
  }

  std::vector<std::string> said;
  // The coordinate system: --srs was identified when it was given.
  quarnel::CrsIdentity identity = given.crs;
  std::string crsFrom = "--srs";
  if (identity.epsg == 0) {
    std::string crs;
    if (!projectionFile.empty()) {
      crs = readWhole(projectionFile), crsFrom = nameOf(projectionFile);
      while (!crs.empty() && std::isspace(static_cast<unsigned char>(crs.back()))) crs.pop_back();
    } else if (!format.place.crs.empty()) {
      crs = format.place.crs, crsFrom = "the image's GeoTIFF keys";
    }
    std::string why;
    if (!crs.empty() && !quarnel::identifyCrs(crs, &identity, &why)) {
      *error = "cannot use " +
               (crsFrom == nameOf(projectionFile) ? "'" + projectionFile + "'" : crsFrom) + ": " +
               why;
      return false;
    }
  }
  if (identity.epsg != 0) {
    const std::string code = "EPSG:" + std::to_string(identity.epsg);
    chosen->mapOptions.emplace_back("SRS", code);
    said.push_back(code + " (" + identity.name + ") from " + crsFrom);
  }
  // The placement.
  if (given.hasCorners) {
    chosen->mapOptions.emplace_back("BOUNDS", numbers(given.corners.data(), 4));
    said.push_back("corners from --ullr");
  } else if (!worldFile.empty()) {
    quarnel::GeoTransform transform;
    std::string why;
    if (!quarnel::parseWorldFile(readWhole(worldFile), &transform, &why)) {
      *error = "cannot use the world file '" + worldFile + "': " + why;
      return false;
    }
    chosen->mapOptions.emplace_back("GEOTRANSFORM", numbers(transform.data(), 6));
    said.push_back("placement from " + nameOf(worldFile));
  } else if (format.place.placed) {
    chosen->mapOptions.emplace_back("GEOTRANSFORM", numbers(format.place.transform.data(), 6));
    said.push_back("placement from the image's GeoTIFF tags");
  }
  // The nodata value.
  const std::string nodata = !given.nodata.empty() ? given.nodata : format.place.nodata;
  if (!nodata.empty()) {
    chosen->mapOptions.emplace_back("NODATA", nodata);
    said.push_back("nodata " + nodata + " from " +
                   (!given.nodata.empty() ? "--nodata" : "the image's GDAL tag"));
  }
  for (std::size_t k = 0; k < said.size(); ++k) chosen->summary += (k > 0 ? ", " : "") + said[k];
  return true;
}

}  // namespace korvane::controller
