#include "controller/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"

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

// The most a world file (six numbers) and a .prj file (one WKT) may hold.
constexpr off_t kMostWorldFileBytes = 4096;
constexpr off_t kMostProjectionFileBytes = 256 * 1024;

// The whole of a file beside the input, which must be a regular file of at
// most `most` bytes; false with `error` set. Opened without waiting, so a
// FIFO cannot hold the job up.
bool readBeside(const std::string& path, off_t most, std::string* text, std::string* error) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat file;
  if (descriptor < 0 || fstat(descriptor, &file) != 0) {
    *error = std::strerror(errno);
    if (descriptor >= 0) ::close(descriptor);
    return false;
  }
  bool ok = false;
  if (!S_ISREG(file.st_mode)) {
    *error = S_ISDIR(file.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
  } else if (file.st_size > most) {
    *error = "it holds " + std::to_string(file.st_size) + " bytes, more than the " +
             std::to_string(most) + " such a file can need";
  } else {
    text->resize(static_cast<std::size_t>(file.st_size));
    const ssize_t got = ::read(descriptor, text->data(), text->size());
    ok = got == static_cast<ssize_t>(text->size());
    if (!ok) *error = got < 0 ? std::strerror(errno) : "it changed while it was read";
  }
  ::close(descriptor);
  return ok;
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether GeoTIFF keys say more than how pixels are read: a model, a
// system or any of their parameters.
bool namesASystem(const mapdesc::GeoKeys& keys) {
  for (std::size_t k = 4; k + 3 < keys.directory.size(); k += 4) {
    const std::uint16_t key = keys.directory[k];
    if (key != mapdesc::kRasterTypeKey && key != mapdesc::kCitationKey) return true;
  }
  return false;
}

}  // namespace

bool choosePlace(const std::string& input, const imagein::ImageFormat& format,
                 const GivenPlace& given, ChosenPlace* chosen, std::string* error) {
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
  // The coordinate system: a given one was identified already; one from a
  // .prj is identified; an input's GeoTIFF keys are carried as they are.
  mapdesc::CrsIdentity identity = given.crs;
  std::string crsFrom = given.crsFrom;
  const bool carryKeys =
      identity.epsg == 0 && projectionFile.empty() && namesASystem(format.place.keys);
  if (identity.epsg == 0 && !projectionFile.empty()) {
    std::string crs;
    std::string why;
    crsFrom = nameOf(projectionFile);
    if (!readBeside(projectionFile, kMostProjectionFileBytes, &crs, &why)) {
      *error = "cannot use '" + projectionFile + "': " + why;
      return false;
    }
    while (!crs.empty() && std::isspace(static_cast<unsigned char>(crs.back()))) crs.pop_back();
    if (crs.empty()) {
      *error = "cannot use '" + projectionFile + "': it is empty";
      return false;
    }
    if (!mapdesc::identifyCrs(crs, &identity, &why)) {
      *error = "cannot use '" + projectionFile + "': " + why;
      return false;
    }
  }
  if (identity.epsg != 0) {
    const std::string code = "EPSG:" + std::to_string(identity.epsg);
    chosen->mapOptions.emplace_back("SRS", code);
    for (const char* keys : {"GEOKEYS", "GEODOUBLES", "GEOASCII"})
      chosen->mapOptions.emplace_back(keys, "");
    said.push_back(code + " (" + identity.name + ") from " + crsFrom);
  } else if (carryKeys) {
    const mapdesc::GeoKeys& keys = format.place.keys;
    std::string shorts;
    for (const std::uint16_t value : keys.directory) {
      shorts += (shorts.empty() ? "" : ",") + std::to_string(value);
    }
    chosen->mapOptions.emplace_back("GEOKEYS", shorts);
    chosen->mapOptions.emplace_back("GEODOUBLES",
                                    numbers(keys.doubles.data(), keys.doubles.size()));
    chosen->mapOptions.emplace_back("GEOASCII", keys.ascii);
    // Named by its code where the keys are that code and no more, and PROJ
    // knows it.
    mapdesc::CrsIdentity named;
    std::string why;
    if (!format.place.crs.empty() && mapdesc::identifyCrs(format.place.crs, &named, &why)) {
      said.push_back(format.place.crs + " (" + named.name + ") from the image's GeoTIFF keys");
    } else {
      said.push_back("the coordinate system of the image's GeoTIFF keys, carried as they are");
    }
  }
  // The placement, checked for pixels of an area and corners on the map
  // whatever it came from.
  const auto width = static_cast<std::int64_t>(format.width);
  const auto height = static_cast<std::int64_t>(format.height);
  std::string why;
  // One placement goes to the library; the other option is set to nothing,
  // so that one the environment holds cannot place the map twice.
  const auto place = [&](const char* option, const std::string& value, const std::string& what) {
    const bool corners = std::string(option) == "BOUNDS";
    chosen->mapOptions.emplace_back(option, value);
    chosen->mapOptions.emplace_back(corners ? "GEOTRANSFORM" : "BOUNDS", "");
    said.push_back(what);
  };
  if (given.hasCorners) {
    const auto& c = given.corners;
    if (!mapdesc::checkPlacement(
            mapdesc::transformFromCorners(c[0], c[1], c[2], c[3], width, height), width, height,
            &why)) {
      *error = given.placementFrom + " cannot place the image: " + why;
      return false;
    }
    place("BOUNDS", numbers(c.data(), 4), "corners from " + given.placementFrom);
  } else if (given.hasTransform) {
    if (!mapdesc::checkPlacement(given.transform, width, height, &why)) {
      *error = given.placementFrom + " cannot place the image: " + why;
      return false;
    }
    place("GEOTRANSFORM", numbers(given.transform.data(), 6),
          "placement from " + given.placementFrom);
  } else if (!worldFile.empty()) {
    mapdesc::GeoTransform transform;
    std::string text;
    if (!readBeside(worldFile, kMostWorldFileBytes, &text, &why) ||
        !mapdesc::parseWorldFile(text, &transform, &why) ||
        !mapdesc::checkPlacement(transform, width, height, &why)) {
      *error = "cannot use the world file '" + worldFile + "': " + why;
      return false;
    }
    place("GEOTRANSFORM", numbers(transform.data(), 6), "placement from " + nameOf(worldFile));
  } else if (format.place.placed) {
    if (!mapdesc::checkPlacement(format.place.transform, width, height, &why)) {
      *error = "cannot use the image's GeoTIFF placement: " + why;
      return false;
    }
    place("GEOTRANSFORM", numbers(format.place.transform.data(), 6),
          "placement from the image's GeoTIFF tags");
  }
  // The nodata value, which must be a sample the map holds: one given is
  // refused otherwise, the image's own left out (no pixel can be it).
  const int sampleBits = format.bitsPerPixel <= 16      ? format.bitsPerPixel
                         : format.bitsPerPixel % 3 == 0 ? format.bitsPerPixel / 3
                                                        : format.bitsPerPixel / 4;
  std::uint32_t sample;
  std::string takes;
  if (!given.nodata.empty()) {
    if (!mapdesc::nodataSample(given.nodata, sampleBits, &sample, &takes)) {
      *error = given.nodataFrom + " takes " + takes + ", not '" + given.nodata + "'";
      return false;
    }
    chosen->mapOptions.emplace_back("NODATA", given.nodata);
    said.push_back("nodata " + given.nodata + " from " + given.nodataFrom);
  } else if (!format.place.nodata.empty()) {
    if (mapdesc::nodataSample(format.place.nodata, sampleBits, &sample, &takes)) {
      chosen->mapOptions.emplace_back("NODATA", format.place.nodata);
      said.push_back("nodata " + format.place.nodata + " from the image's GDAL tag");
    } else {
      said.push_back("the image's nodata " + format.place.nodata + " left out (it takes " + takes +
                     ")");
    }
  }
  for (std::size_t k = 0; k < said.size(); ++k) chosen->summary += (k > 0 ? ", " : "") + said[k];
  return true;
}

}  // namespace korvane::controller
