// SPDX-License-Identifier: LGPL-2.1-or-later
// The zebud library as seen from Python: one object per loaded build, each
// entry point called with the interpreter's lock released, the library's
// messages handed to Python's logging once the call is back, and a failing
// status raised as the zebud.Error subclass of that status. The Python
// package (zebud/__init__.py) builds the boards on top of this.
//
// The build is loaded with dlopen rather than linked: the three builds export
// the same names under different version nodes and each accepts only its own
// version code, so a script picks the one its board's program uses at run
// time, as the programs do at link time.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zebud.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The library calls its handler on the calling thread while it holds its own
// lock, where taking the interpreter's lock could deadlock against a thread
// that holds it and waits for the library. So the handler only keeps the
// line; the thread that made the call logs it once the call has returned.
thread_local std::vector<std::string> pendingMessages;

extern "C" void keepMessage(const char *message, void * /*context*/) {
  try {
    pendingMessages.emplace_back(message);
  } catch (...) {
    // Out of memory: the message is lost, the handler must not throw.
  }
}

template <typename F>
void resolve(void *library, const char *name, F &entry, bool required) {
  entry = reinterpret_cast<F>(dlsym(library, name));
  if (entry == nullptr && required) {
    throw py::import_error(std::string("the zebud library lacks ") + name);
  }
}

struct EntryPoints {
  decltype(&zebInit) init = nullptr;
  decltype(&zebFree) free = nullptr;
  decltype(&zebInitBoard) initBoard = nullptr;
  decltype(&zebFreeBoard) freeBoard = nullptr;
  decltype(&zebSleep) sleep = nullptr;
  decltype(&zebInp) inp = nullptr;
  decltype(&zebOutp) outp = nullptr;
  decltype(&zebGetEEPROM) getEeprom = nullptr;
  decltype(&zebSetEEPROM) setEeprom = nullptr;
  decltype(&zebADSetSettings) adSetSettings = nullptr;
  decltype(&zebADScan) adScan = nullptr;
  decltype(&zebDIOSetConfig) dioSetConfig = nullptr;
  decltype(&zebDIOInputByte) dioInput = nullptr;
  decltype(&zebDIOOutputByte) dioOutput = nullptr;
  decltype(&zebDAConvertScan) daConvert = nullptr;
  decltype(&zebGetBoardInfo) boardInfo = nullptr;
  decltype(&zebSetMessageHandler) setMessageHandler = nullptr;
  decltype(&zebPrintMessage) printMessage = nullptr;
  // A library from before streaming lacks these: its boards cannot stream.
  decltype(&zebADStreamStart) streamStart = nullptr;
  decltype(&zebADStreamRead) streamRead = nullptr;
  decltype(&zebADStreamLost) streamLost = nullptr;
  decltype(&zebADStreamStop) streamStop = nullptr;

  void load(void *library) {
    resolve(library, "zebInit", init, true);
    resolve(library, "zebFree", free, true);
    resolve(library, "zebInitBoard", initBoard, true);
    resolve(library, "zebFreeBoard", freeBoard, true);
    resolve(library, "zebSleep", sleep, true);
    resolve(library, "zebInp", inp, true);
    resolve(library, "zebOutp", outp, true);
    resolve(library, "zebGetEEPROM", getEeprom, true);
    resolve(library, "zebSetEEPROM", setEeprom, true);
    resolve(library, "zebADSetSettings", adSetSettings, true);
    resolve(library, "zebADScan", adScan, true);
    resolve(library, "zebDIOSetConfig", dioSetConfig, true);
    resolve(library, "zebDIOInputByte", dioInput, true);
    resolve(library, "zebDIOOutputByte", dioOutput, true);
    resolve(library, "zebDAConvertScan", daConvert, true);
    resolve(library, "zebGetBoardInfo", boardInfo, true);
    resolve(library, "zebSetMessageHandler", setMessageHandler, true);
    resolve(library, "zebPrintMessage", printMessage, true);
    resolve(library, "zebADStreamStart", streamStart, false);
    resolve(library, "zebADStreamRead", streamRead, false);
    resolve(library, "zebADStreamLost", streamLost, false);
    resolve(library, "zebADStreamStop", streamStop, false);
  }

  bool streams() const {
    return streamStart != nullptr && streamRead != nullptr && streamLost != nullptr &&
           streamStop != nullptr;
  }
};

// Hands the messages the calling thread's last call left to the "zebud"
// logger and gives back the last one: the reason of a failure, where the
// library told one.
std::string logPendingMessages() {
  std::vector<std::string> messages;
  messages.swap(pendingMessages);
  if (messages.empty()) return {};
  py::object logger = py::module_::import("logging").attr("getLogger")("zebud");
  for (const std::string &message : messages) {
    logger.attr("warning")(
        "%s", py::str(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                           "backslashreplace")));
  }
  return messages.back();
}

// Raises the zebud.Error subclass of a failing status.
[[noreturn]] void raiseStatus(int status, const char *call, const std::string &reason,
                              const py::object &lost = py::none()) {
  py::object error =
      py::module_::import("zebud._errors").attr("error_for_status")(status, call, reason, lost);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

constexpr int statusOf(int result) {
  return result & 0xFF;
}

class Library {
 public:
  Library(const std::string &path, unsigned version) {
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
      const char *why = dlerror();
      PyErr_SetString(PyExc_OSError, why != nullptr ? why : path.c_str());
      throw py::error_already_set();
    }
    zeb_.load(library_);
    // Before zebInit, so that its own messages come through logging too. The
    // handler stays set across zebFree and zebInit.
    zeb_.setMessageHandler(keepMessage, nullptr);
    check("zebInit", [&] { return zeb_.init(version); });
    open_ = true;
  }

  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // A library garbage-collected while open is freed here. It stays loaded:
  // its handler is ours and a build loaded once is usually opened again;
  // dlclose would gain nothing but risk.
  ~Library() {
    if (!open_) return;
    // The C API's own calls, which cannot throw from a destructor, where
    // pybind11's guard may.
    if (PyGILState_Check() != 0) {
      PyThreadState *saved = PyEval_SaveThread();
      zeb_.free();
      PyEval_RestoreThread(saved);
    } else {
      zeb_.free();
    }
    // Nobody is left to hear what the closing said.
    pendingMessages.clear();
  }

  void close() {
    if (!open_) return;
    open_ = false;
    check("zebFree", [&] { return zeb_.free(); });
  }

  bool isOpen() const { return open_; }
  bool streams() const { return zeb_.streams(); }

  int initBoard(std::uint8_t type, std::uint16_t base) {
    BoardConfigBlock block{};
    block.base = base;
    BoardHandle handle = 0;
    check("zebInitBoard", [&] { return zeb_.initBoard(type, &block, &handle); });
    return handle;
  }

  void freeBoard(BoardHandle handle) {
    check("zebFreeBoard", [&] { return zeb_.freeBoard(handle); });
  }

  void sleep(unsigned milliseconds) {
    check("zebSleep", [&] { return zeb_.sleep(milliseconds); });
  }

  int inp(std::uint16_t port) {
    std::uint8_t value = 0xFF;
    check("zebInp", [&] { return zeb_.inp(port, &value); });
    return value;
  }

  void outp(std::uint16_t port, std::uint8_t value) {
    check("zebOutp", [&] { return zeb_.outp(port, value); });
  }

  // A block of bytes in one release of the interpreter's lock: a backup of a
  // 128-byte EEPROM is one call from Python, not 128.
  py::bytes getEeprom(BoardHandle handle, std::uint16_t start, std::uint16_t count) {
    std::string bytes(count, '\xff');
    int failed = ZEB_OK;
    std::uint16_t at = start;
    {
      py::gil_scoped_release release;
      for (std::uint16_t i = 0; i < count && failed == ZEB_OK; ++i) {
        at = static_cast<std::uint16_t>(start + i);
        std::uint8_t value = 0xFF;
        failed = statusOf(zeb_.getEeprom(handle, at, &value));
        bytes[i] = static_cast<char>(value);
      }
    }
    finish("zebGetEEPROM", failed);
    return py::bytes(bytes);
  }

  void setEeprom(BoardHandle handle, std::uint16_t start, const std::string &bytes) {
    int failed = ZEB_OK;
    {
      py::gil_scoped_release release;
      for (std::size_t i = 0; i < bytes.size() && failed == ZEB_OK; ++i) {
        failed = statusOf(zeb_.setEeprom(handle, static_cast<std::uint16_t>(start + i),
                                         static_cast<std::uint8_t>(bytes[i])));
      }
    }
    finish("zebSetEEPROM", failed);
  }

  void adSetSettings(BoardHandle handle, const std::string &bytes) {
    ADSettings settings{};
    if (bytes.size() > sizeof settings.bytes) throw py::value_error("ADSettings holds 16 bytes");
    std::copy(bytes.begin(), bytes.end(), std::begin(settings.bytes));
    check("zebADSetSettings", [&] { return zeb_.adSetSettings(handle, &settings); });
  }

  // Fills samples (int16, one per channel low..high) in place.
  void adScan(BoardHandle handle, std::uint8_t low, std::uint8_t high,
              py::array_t<std::int16_t, py::array::c_style> samples) {
    if (high < low || samples.size() < py::ssize_t{high} - low + 1) {
      throw py::value_error("the array has fewer samples than the scan has channels");
    }
    ADScanRecord scan{};
    scan.lowChannel = low;
    scan.highChannel = high;
    std::int16_t *out = samples.mutable_data();
    check("zebADScan", [&] { return zeb_.adScan(handle, &scan, out); });
  }

  void dioSetConfig(BoardHandle handle, std::uint8_t config) {
    check("zebDIOSetConfig", [&] { return zeb_.dioSetConfig(handle, &config); });
  }

  int dioInput(BoardHandle handle, std::uint8_t port) {
    std::uint8_t value = 0;
    check("zebDIOInputByte", [&] { return zeb_.dioInput(handle, port, &value); });
    return value;
  }

  void dioOutput(BoardHandle handle, std::uint8_t port, std::uint8_t value) {
    check("zebDIOOutputByte", [&] { return zeb_.dioOutput(handle, port, value); });
  }

  // codes: channel -> code; every channel named is set in one scan.
  void daConvert(BoardHandle handle, const std::map<int, std::int32_t> &codes) {
    std::array<std::int32_t, 16> values{};
    DAScanRecord scan{};
    for (const auto &[channel, code] : codes) {
      if (channel < 0 || channel >= 16) throw py::value_error("D/A channels are 0 to 15");
      scan.enable[channel] = 1;
      values[static_cast<std::size_t>(channel)] = code;
    }
    scan.codes = values.data();
    check("zebDAConvertScan", [&] { return zeb_.daConvert(handle, &scan); });
  }

  py::dict boardInfo(BoardHandle handle) {
    ZebBoardInfo info{};
    info.size = sizeof info;
    check("zebGetBoardInfo", [&] { return zeb_.boardInfo(handle, &info); });
    py::dict out;
    out["size"] = info.size;
    out["ad_channels"] = info.adChannels;
    out["da_channels"] = info.daChannels;
    out["dio_ports"] = info.dioPorts;
    out["flags"] = info.flags;
    out["ad_min"] = info.adMin;
    out["ad_max"] = info.adMax;
    out["da_min"] = info.daMin;
    out["da_max"] = info.daMax;
    // A library with the first, shorter record leaves the stream fields alone.
    const bool withStreams = info.size >= offsetof(ZebBoardInfo, streamSamplesPerSecond) +
                                              sizeof info.streamSamplesPerSecond;
    out["stream_scans_per_second"] = withStreams ? info.streamScansPerSecond : 0.0;
    out["stream_samples_per_second"] = withStreams ? info.streamSamplesPerSecond : 0.0;
    return out;
  }

  // Returns the rate the device runs at and the buffer it keeps, in scans.
  std::pair<double, std::uint32_t> streamStart(BoardHandle handle, std::uint8_t low,
                                               std::uint8_t high, double rate,
                                               std::uint32_t bufferScans) {
    requireStreams("zebADStreamStart");
    ZebStream stream{};
    stream.size = sizeof stream;
    stream.lowChannel = low;
    stream.highChannel = high;
    stream.scansPerSecond = rate;
    stream.bufferScans = bufferScans;
    check("zebADStreamStart", [&] { return zeb_.streamStart(handle, &stream); });
    return {stream.scansPerSecond, stream.bufferScans};
  }

  // Reads straight into the rows of scans (scans x channels, int16, C order):
  // the library's copy out of its buffer is the only one.
  std::uint32_t streamRead(BoardHandle handle, py::array_t<std::int16_t, py::array::c_style> scans,
                           std::uint32_t timeoutMs) {
    requireStreams("zebADStreamRead");
    if (scans.ndim() != 2) throw py::value_error("stream blocks are scans x channels");
    std::int16_t *out = scans.mutable_data();
    const auto maxScans = static_cast<std::uint32_t>(scans.shape(0));
    std::uint32_t read = 0;
    int status = ZEB_OK;
    {
      py::gil_scoped_release release;
      status = statusOf(zeb_.streamRead(handle, out, maxScans, &read, timeoutMs));
    }
    const std::string reason = logPendingMessages();
    if (status == ZEB_ERR_OVERRUN) {
      raiseStatus(status, "zebADStreamRead", reason, py::int_(lost(handle)));
    }
    if (status != ZEB_OK) raiseStatus(status, "zebADStreamRead", reason);
    return read;
  }

  std::uint64_t streamLost(BoardHandle handle) {
    requireStreams("zebADStreamLost");
    return lost(handle);
  }

  void streamStop(BoardHandle handle) {
    requireStreams("zebADStreamStop");
    check("zebADStreamStop", [&] { return zeb_.streamStop(handle); });
  }

  void printMessage(const std::string &message) {
    check("zebPrintMessage", [&] { return zeb_.printMessage(message.c_str()); });
  }

 private:
  template <typename Call>
  void check(const char *name, Call call) {
    int status = ZEB_OK;
    {
      py::gil_scoped_release release;
      status = statusOf(call());
    }
    finish(name, status);
  }

  static void finish(const char *name, int status) {
    const std::string reason = logPendingMessages();
    if (status != ZEB_OK) raiseStatus(status, name, reason);
  }

  std::uint64_t lost(BoardHandle handle) {
    std::uint64_t scans = 0;
    check("zebADStreamLost", [&] { return zeb_.streamLost(handle, &scans); });
    return scans;
  }

  void requireStreams(const char *name) const {
    if (!zeb_.streams()) {
      raiseStatus(ZEB_ERR_UNSUPPORTED, name, "this build of the library has no stream functions");
    }
  }

  void *library_ = nullptr;
  EntryPoints zeb_;
  bool open_ = false;
};

}  // namespace

PYBIND11_MODULE(_zebud, m) {
  m.doc() = "The zebud library's entry points; use the zebud package instead.";
  // zebud.h's numbers, under its names less the ZEB_ prefix.
  constexpr std::pair<const char *, int> constants[] = {
      {"OK", ZEB_OK},
      {"ERR_VERSION", ZEB_ERR_VERSION},
      {"ERR_NOT_OPEN", ZEB_ERR_NOT_OPEN},
      {"ERR_NO_BOARD", ZEB_ERR_NO_BOARD},
      {"ERR_HANDLE", ZEB_ERR_HANDLE},
      {"ERR_ARGUMENT", ZEB_ERR_ARGUMENT},
      {"ERR_BACKEND", ZEB_ERR_BACKEND},
      {"ERR_IO", ZEB_ERR_IO},
      {"ERR_UNSUPPORTED", ZEB_ERR_UNSUPPORTED},
      {"ERR_BUSY", ZEB_ERR_BUSY},
      {"ERR_OVERRUN", ZEB_ERR_OVERRUN},
      {"VERSION_PORTWISE", ZEB_VERSION_PORTWISE},
      {"VERSION_HALDEN", ZEB_VERSION_HALDEN},
      {"VERSION_CALVIEW", ZEB_VERSION_CALVIEW},
      {"BOARD_MOBREY", ZEB_BOARD_MOBREY},
      {"BOARD_VARNEL", ZEB_BOARD_VARNEL},
      {"BOARD_KESTRIN", ZEB_BOARD_KESTRIN},
      {"BOARD_HALDEN", ZEB_BOARD_HALDEN},
      {"BOARD_PORTS", ZEB_BOARD_PORTS},
      {"DIO_PORT0", ZEB_DIO_PORT0},
      {"DIO_PORT1", ZEB_DIO_PORT1},
      {"INFO_AD_VOLTS", ZEB_INFO_AD_VOLTS},
      {"INFO_DA_VOLTS", ZEB_INFO_DA_VOLTS},
      {"INFO_STREAMS", ZEB_INFO_STREAMS},
  };
  for (const auto &[name, value] : constants) m.attr(name) = value;

  py::class_<Library>(m, "Library")
      .def(py::init<const std::string &, unsigned>(), py::arg("path"), py::arg("version"))
      .def("close", &Library::close)
      .def_property_readonly("is_open", &Library::isOpen)
      .def_property_readonly("streams", &Library::streams)
      .def("init_board", &Library::initBoard)
      .def("free_board", &Library::freeBoard)
      .def("sleep", &Library::sleep)
      .def("inp", &Library::inp)
      .def("outp", &Library::outp)
      .def("get_eeprom", &Library::getEeprom)
      .def("set_eeprom", &Library::setEeprom)
      .def("ad_set_settings", &Library::adSetSettings)
      .def("ad_scan", &Library::adScan, py::arg("handle"), py::arg("low"), py::arg("high"),
           py::arg("samples").noconvert())
      .def("dio_set_config", &Library::dioSetConfig)
      .def("dio_input", &Library::dioInput)
      .def("dio_output", &Library::dioOutput)
      .def("da_convert", &Library::daConvert)
      .def("board_info", &Library::boardInfo)
      .def("stream_start", &Library::streamStart)
      .def("stream_read", &Library::streamRead, py::arg("handle"), py::arg("scans").noconvert(),
           py::arg("timeout_ms"))
      .def("stream_lost", &Library::streamLost)
      .def("stream_stop", &Library::streamStop)
      .def("print_message", &Library::printMessage);
}
