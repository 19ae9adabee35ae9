// Uploads of data a backend holds in memory: an xarray dataset written as a
// compressed netCDF4/HDF5 file, a value written as a JSON file. Each file
// lives in its own temporary folder for the length of its upload.
#include <nanobind/stl/string.h>

#include <string>

#include "common.hpp"

namespace ferry {
namespace {

using namespace nb::literals;

// A separator of this system's paths (os.sep, os.altsep) in the text.
bool holds_path_separator(nb::handle text) {
    nb::object os = globals["os"];
    for (const char* name : {"sep", "altsep"}) {
        // os.altsep is None on POSIX systems and "/" on Windows. It has to be skipped when None,
        // because testing None for membership in a text raises a TypeError.
        nb::object separator = os.attr(name);
        if (separator.is_none())
            continue;
        int found = PySequence_Contains(text.ptr(), separator.ptr());
        if (found < 0)
            throw nb::python_error();
        if (found == 1)
            return true;
    }
    return false;
}

// The file's path in the temporary folder; a name that would put it
// elsewhere (a path separator in it) is refused before anything is written.
nb::object temporary_file_path(nb::handle folder, nb::handle f_info, const char* suffix) {
    // The path is built from `name`, not from `fileName`. In the folder /tmp/x, "scan" with ".h5"
    // gives /tmp/x/scan.h5, while "a/b" raises a ValueError.
    nb::object name = nb::str(f_info.attr("name"));
    if (holds_path_separator(name))
        bridge::raise(PyExc_ValueError,
                      nb::str("File name {!r} holds a path separator; it cannot name a temporary file")
                          .format(name));
    return nb::str("{}/{}{}").format(folder, name, suffix);
}

// The same deflate settings for every data variable and coordinate.
nb::dict compression_encoding(nb::handle xarray_object) {
    // Every entry refers to this one settings object, so changing it for a single variable would
    // change it for all of them.
    nb::dict settings;
    settings["zlib"] = true;
    settings["complevel"] = 3;
    nb::dict encoding;
    for (const char* names : {"data_vars", "coords"})
        for (nb::handle name : xarray_object.attr(names))
            encoding[name] = settings;
    return encoding;
}

void write_text_file(nb::handle path, nb::handle text) {
    // Encoding comes before the open, so text that cannot be encoded raises before a file exists.
    // Binary mode then writes the bytes without translating line ends.
    nb::object encoded = text.attr("encode")("utf-8");
    bridge::with_block(nb::module_::import_("builtins").attr("open")(path, "wb"), [&](nb::object file) {
        file.attr("write")(encoded);
        file.attr("flush")();
    });
}

bridge::Task<void> upload_through_class(nb::object path, nb::object s_item, nb::object f_info,
                                        nb::object sync_record) {
    // Looked up on the class at call time, so an upload_file replaced there is used for in-memory
    // data as well.
    nb::object uploading = globals["dataferry"].attr("upload_file")(path, s_item, f_info, sync_record);
    co_await std::move(uploading);
}

// Records a failed conversion or upload and swallows it (cancellation and
// other non-Exception errors pass on).
void record_failure(const bridge::CaughtError& error, nb::handle sync_record, const char* message,
                    const char* log_message, nb::handle f_info) {
    if (!bridge::is_ordinary(error))
        error.rethrow();
    // Makes the error the one being handled in Python, which logger.exception needs in order to
    // log its traceback.
    bridge::Handling handling(error);
    std::string traceback = bridge::format_exception(error);
    sync_record.attr("add_error")(message, error.value(), traceback);
    logger.exception(log_message, f_info.attr("name"));
}

bridge::Task<void> convert_xarray_and_upload(nb::object xarray_object, nb::object s_item, nb::object f_info,
                                             nb::object sync_record) {
    nb::object temporary = globals["tempfile"].attr("TemporaryDirectory")();
    co_await with_awaiting(temporary, [&](nb::object folder) -> bridge::Task<void> {
        // Comes first, so that a refused name raises before the conversion is spent on it.
        nb::object path = temporary_file_path(folder, f_info, ".h5");
        nb::dict encoding = compression_encoding(xarray_object);
        // invalid_netcdf lets h5netcdf store types that HDF5 can hold but netCDF4 does not define,
        // such as complex numbers; without it such a dataset raises.
        xarray_object.attr("to_netcdf")(path, "engine"_a = "h5netcdf", "encoding"_a = encoding,
                                        "invalid_netcdf"_a = true);
        sync_record.attr("add_log")("Conversion successfull");
        // Changes the caller's own descriptor, replacing the type it held, and must be done before
        // the upload receives the descriptor.
        f_info.attr("fileType") = globals["FileType"].attr("HDF5_NETCDF");
        // Awaited inside the block because leaving it deletes the folder, and the file with it.
        co_await upload_through_class(path, s_item, f_info, sync_record);
    });
}

bridge::Task<void> convert_json_and_upload(nb::object content, nb::object s_item, nb::object f_info,
                                           nb::object sync_record) {
    nb::object temporary = globals["tempfile"].attr("TemporaryDirectory")();
    co_await with_awaiting(temporary, [&](nb::object folder) -> bridge::Task<void> {
        // A value that json cannot serialise raises here, before the descriptor is changed or a
        // file is written.
        nb::object text = globals["json"].attr("dumps")(content);
        f_info.attr("fileType") = globals["FileType"].attr("JSON");
        nb::object path = temporary_file_path(folder, f_info, ".json");
        write_text_file(path, text);
        sync_record.attr("add_log")("Conversion successfull");
        co_await upload_through_class(path, s_item, f_info, sync_record);
    });
}

}  // namespace

bridge::Task<void> upload_xarray(nb::object xarray_object, nb::object s_item, nb::object f_info,
                                 nb::object sync_record) {
    nb::object section = sync_record.attr("task")("Converting xarray object to netcdf file and uploading to server");
    co_await with_awaiting(section, [&](nb::object) -> bridge::Task<void> {
        sync_record.attr("add_log")("Converting xarray object to netcdf file");
        bridge::CaughtError failure;
        // The handler also takes C++ exceptions, which are turned into Python errors so that
        // record_failure has one kind to deal with.
        try {
            co_await convert_xarray_and_upload(xarray_object, s_item, f_info, sync_record);
        } catch (...) {
            failure = bridge::to_python_error(std::current_exception());
        }
        // An error raised by the upload arrives here too and is recorded under the conversion
        // message. Once an ordinary error is recorded the body ends normally, so the section's
        // __exit__ sees no error and the caller of upload_xarray gets no exception; failures show
        // only in the sync record and the log.
        if (failure)
            record_failure(failure, sync_record, "Error converting xarray object to netcdf file",
                           "Failed to convert xarray object to netcdf file %s", f_info);
    });
}

bridge::Task<void> upload_JSON(nb::object content, nb::object s_item, nb::object f_info, nb::object sync_record) {
    nb::object section = sync_record.attr("task")("Converting JSON object to file and uploading to server");
    co_await with_awaiting(section, [&](nb::object) -> bridge::Task<void> {
        bridge::CaughtError failure;
        try {
            co_await convert_json_and_upload(content, s_item, f_info, sync_record);
        } catch (...) {
            failure = bridge::to_python_error(std::current_exception());
        }
        // Follows the same rule as upload_xarray: ordinary errors end in the sync record and the
        // log, while cancellation is raised again through the section to the caller.
        if (failure)
            record_failure(failure, sync_record, "Error converting JSON object to file",
                           "Failed to convert JSON object to file %s", f_info);
    });
}

}  // namespace ferry
