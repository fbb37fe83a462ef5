#include "controller/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagein/geotiff_place.h"
#include "imagein/image_window.h"
#include "mapdesc/georeference.h"
#include "mapdesc/map_options.h"
#include "mapdesc/pixel_layout.h"

namespace korvane::controller {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string numbers(const double* values, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    text += (k > 0 ? "," : "") + mapdesc::numberText(values[k]);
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

// The world file and the .prj file beside `input`, where there are such.
struct SideFiles {
  std::string world;
  std::string projection;
};

SideFiles findSideFiles(const std::string& input) {
  SideFiles found;
  if (input == "-") return found;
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
  found.world = findBeside(input, worlds);
  found.projection = findBeside(input, {stem + ".prj"});
  return found;
}

// What is being chosen, and what the summary says of each part.
struct Choice {
  const std::string& input;
  const imagein::ImageFormat& format;
  const GivenPlace& given;
  ChosenPlace* chosen;
  std::string* error;
  std::vector<std::string> said;

  bool fail(const std::string& text) {
    *error = text;
    return false;
  }
};

// The system in a .prj file, identified.
bool readProjectionFile(const std::string& path, mapdesc::CrsIdentity* identity, std::string* why) {
  std::string crs;
  if (!readBeside(path, kMostProjectionFileBytes, &crs, why)) return false;
  while (!crs.empty() && std::isspace(static_cast<unsigned char>(crs.back()))) crs.pop_back();
  if (crs.empty()) {
    *why = "it is empty";
    return false;
  }
  return mapdesc::identifyCrs(crs, identity, why);
}

// The input's GeoTIFF keys, carried as they are.
void carryKeys(Choice& c) {
  c.chosen->keys = c.format.place.keys;
  // Named by its code where the keys are that code and no more, and PROJ
  // knows it.
  mapdesc::CrsIdentity named;
  std::string why;
  // A code with no more said over it than its own units and ellipsoid (as
  // GDAL writes one) is named too, the keys still carried as they are.
  const std::string code = imagein::crsDefinitionOf(c.format.place.keys);
  if (!c.format.place.crs.empty() && mapdesc::identifyCrs(c.format.place.crs, &named, &why)) {
    c.said.push_back(c.format.place.crs + " (" + named.name + ") from the image's GeoTIFF keys");
  } else if (code.rfind("EPSG:", 0) == 0 && mapdesc::identifyCrs(code, &named, &why)) {
    c.said.push_back(code + " (" + named.name +
                     ") from the image's GeoTIFF keys, carried as they are");
  } else {
    c.said.push_back("the coordinate system of the image's GeoTIFF keys, carried as they are");
  }
}

// The coordinate system: a given one was identified already; one from a
// .prj or GDAL's sidecar is identified (the sidecar's over the image's own,
// as GDAL reads it); an input's GeoTIFF keys are carried as they are.
bool chooseCrs(Choice& c, const std::string& projectionFile) {
  mapdesc::CrsIdentity identity = c.given.crs;
  std::string from = c.given.crsFrom;
  if (!identity.defined() && !projectionFile.empty()) {
    std::string why;
    from = nameOf(projectionFile);
    if (!readProjectionFile(projectionFile, &identity, &why)) {
      return c.fail("cannot use '" + projectionFile + "': " + why);
    }
  }
  if (identity.defined()) {
    c.chosen->crs = identity;
    c.said.push_back(identity.words + " from " + from);
  } else if (const std::string& crs = c.format.place.sidecarCrs; !crs.empty()) {
    std::string why;
    if (!mapdesc::identifyCrs(crs, &identity, &why)) {
      return c.fail("cannot use the coordinate system of '" + c.input + ".aux.xml': " + why);
    }
    c.chosen->crs = identity;
    c.said.push_back(identity.words + " from " + nameOf(c.input) + ".aux.xml");
  } else if (namesASystem(c.format.place.keys)) {
    carryKeys(c);
  }
  return true;
}

// The placement, checked for pixels of an area and corners on the map
// whatever it came from.
bool choosePlacement(Choice& c, const std::string& worldFile) {
  const auto width = static_cast<std::int64_t>(c.format.width);
  const auto height = static_cast<std::int64_t>(c.format.height);
  mapdesc::GeoTransform transform;
  std::string from;
  std::string why;
  if (c.given.hasCorners) {
    const auto& k = c.given.corners;
    transform = mapdesc::transformFromCorners(k[0], k[1], k[2], k[3], width, height);
    if (!mapdesc::checkPlacement(transform, width, height, &why)) {
      return c.fail(c.given.placementFrom + " cannot place the image: " + why);
    }
    c.chosen->hasCorners = true;
    c.chosen->corners = k;
    c.said.push_back("corners from " + c.given.placementFrom);
    return true;
  }
  if (c.given.hasTransform) {
    if (!mapdesc::checkPlacement(c.given.transform, width, height, &why)) {
      return c.fail(c.given.placementFrom + " cannot place the image: " + why);
    }
    transform = c.given.transform;
    from = c.given.placementFrom;
  } else if (!worldFile.empty()) {
    std::string text;
    if (!readBeside(worldFile, kMostWorldFileBytes, &text, &why) ||
        !mapdesc::parseWorldFile(text, &transform, &why)) {
      return c.fail("cannot use the world file '" + worldFile + "': " + why);
    }
    transform = imagein::movedTransform(transform, c.given.windowColumn, c.given.windowRow);
    if (!mapdesc::checkPlacement(transform, width, height, &why)) {
      return c.fail("cannot use the world file '" + worldFile + "': " + why);
    }
    from = nameOf(worldFile);
  } else if (c.format.place.placed) {
    const bool sidecar = c.format.place.placedBySidecar;
    if (!mapdesc::checkPlacement(c.format.place.transform, width, height, &why)) {
      return c.fail("cannot read '" + c.input + "': its " +
                    (sidecar ? "placement in its .aux.xml" : "GeoTIFF placement") +
                    " cannot be used (" + why + ")");
    }
    transform = c.format.place.transform;
    from = sidecar ? nameOf(c.input) + ".aux.xml" : "the image's GeoTIFF tags";
  } else if (const std::vector<double>& points = c.format.place.controlPoints; !points.empty()) {
    c.chosen->controlPoints = points;
    const std::size_t count = points.size() / 6;
    c.said.push_back(
        std::to_string(count) + " ground control point" + (count == 1 ? "" : "s") + " from " +
        (c.format.place.controlPointsBySidecar ? nameOf(c.input) + ".aux.xml"
                                               : std::string("the image's GeoTIFF tags")));
    return true;
  } else {
    return true;
  }
  c.chosen->hasTransform = true;
  c.chosen->transform = transform;
  c.said.push_back("placement from " + from);
  return true;
}

// The nodata value, which must be a sample the map holds: one given is
// refused otherwise, the image's own left out (no pixel can be it).
bool chooseNodata(Choice& c) {
  // A picture's samples as the library lays them out; the readers make
  // only pixels of the sizes it takes.
  mapdesc::PixelLayout layout;
  const bool laidOut = c.format.sampleType != mapdesc::SampleType::kUnset ||
                       mapdesc::pixelLayoutFor(c.format.bitsPerPixel, false, &layout);
  assert(laidOut);
  static_cast<void>(laidOut);
  // The value as the samples hold it (a float32's rounded to one).
  const auto fits = [&c, &layout](const std::string& text, std::string* takes) {
    mapdesc::Nodata& nodata = c.chosen->nodata;
    if (c.format.sampleType != mapdesc::SampleType::kUnset) {
      nodata.has = mapdesc::nodataOfType(text, c.format.sampleType, &nodata.value, takes);
    } else {
      std::uint32_t sample = 0;
      nodata.has = mapdesc::nodataSample(text, layout.bitsPerSample, &sample, takes);
      nodata.value = sample;
    }
    return nodata.has;
  };
  std::string takes;
  const std::string& given = c.given.nodata;
  const std::string& own = c.format.place.nodata;
  if (mapdesc::isNoNodata(given)) {
    if (!own.empty())
      c.said.push_back("the image's nodata " + own + " left out (" + c.given.nodataFrom + " none)");
  } else if (!given.empty()) {
    if (!fits(given, &takes)) {
      return c.fail(c.given.nodataFrom + " takes " + takes + ", not '" + given + "'");
    }
    c.said.push_back("nodata " + given + " from " + c.given.nodataFrom);
  } else if (!own.empty()) {
    const std::string& before = c.format.place.nodataBeforeConversion;
    if (fits(own, &takes)) {
      c.said.push_back(
          "nodata " + own +
          (before.empty()
               ? " from " + (c.format.place.nodataBySidecar ? nameOf(c.input) + ".aux.xml"
                                                            : std::string("the image's GDAL tag"))
               : ", the image's " + before + " converted to the map's samples"));
    } else {
      c.said.push_back("the image's nodata " + own + " left out (it takes " + takes + ")");
    }
  }
  return true;
}

}  // namespace

PlaceOptions placeOptions(const ChosenPlace& place) {
  PlaceOptions options;
  const auto set = [&options](const char* name, const std::string& value) {
    options.set.emplace_back(name, value);
  };
  const auto clear = [&options](std::initializer_list<const char*> names) {
    options.cleared.insert(options.cleared.end(), names.begin(), names.end());
  };
  if (place.crs.defined()) {
    // The library's edge takes a system as its text: its code where that
    // is all of it, otherwise its WKT.
    set("SRS", place.crs.definition);
    clear({"GEOKEYS", "GEODOUBLES", "GEOASCII"});
  } else if (!place.keys.empty()) {
    std::string shorts;
    for (const std::uint16_t value : place.keys.directory) {
      shorts += (shorts.empty() ? "" : ",") + std::to_string(value);
    }
    set("GEOKEYS", shorts);
    set("GEODOUBLES", numbers(place.keys.doubles.data(), place.keys.doubles.size()));
    set("GEOASCII", place.keys.ascii);
    clear({"SRS"});
  }
  if (place.hasCorners) {
    set("BOUNDS", numbers(place.corners.data(), 4));
    clear({"GEOTRANSFORM", "GCPS"});
  } else if (place.hasTransform) {
    set("GEOTRANSFORM", numbers(place.transform.data(), 6));
    clear({"BOUNDS", "GCPS"});
  } else if (!place.controlPoints.empty()) {
    set("GCPS", numbers(place.controlPoints.data(), place.controlPoints.size()));
    clear({"GEOTRANSFORM", "BOUNDS"});
  }
  if (!place.rpc.empty()) set("RPC", numbers(place.rpc.data(), place.rpc.size()));
  if (place.nodata.has) {
    set("NODATA", mapdesc::nodataText(place.nodata.value));
  } else {
    // None chosen: a NODATA of the environment (none, or a value
    // overridden by none) is not the library's to read.
    clear({"NODATA"});
  }
  return options;
}

std::vector<std::string> sideFilesOf(const std::string& input) {
  const SideFiles side = findSideFiles(input);
  std::vector<std::string> found;
  for (const std::string& file : {side.world, side.projection}) {
    if (!file.empty()) found.push_back(file);
  }
  // GDAL's sidecar, whose items the image's reader takes.
  struct stat sidecar;
  if (input != "-" && stat((input + ".aux.xml").c_str(), &sidecar) == 0) {
    found.push_back(input + ".aux.xml");
  }
  return found;
}

bool choosePlace(const std::string& input, const imagein::ImageFormat& format,
                 const GivenPlace& given, ChosenPlace* chosen, std::string* error) {
  *chosen = ChosenPlace();
  const SideFiles side = findSideFiles(input);
  Choice choice{input, format, given, chosen, error, {}};
  if (!chooseCrs(choice, side.projection) || !choosePlacement(choice, side.world) ||
      !chooseNodata(choice)) {
    return false;
  }
  if (!format.place.rpc.empty()) {
    chosen->rpc = format.place.rpc;
    choice.said.push_back("RPC coefficients from " + (format.place.rpcBySidecar
                                                          ? nameOf(input) + ".aux.xml"
                                                          : std::string("the image's GDAL tag")));
  }
  for (std::size_t k = 0; k < choice.said.size(); ++k) {
    chosen->summary += (k > 0 ? ", " : "") + choice.said[k];
  }
  return true;
}

}  // namespace korvane::controller
