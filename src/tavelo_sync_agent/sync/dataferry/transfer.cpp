// The last steps of one file version's transfer: the upload to the server
// and the copy into the platform's local file store.
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "common.hpp"
#include "filecopy.hpp"
#include "os_error.hpp"

namespace ferry {
namespace {

using namespace nb::literals;

nb::object os() { return globals["os"]; }

bool exists(nb::handle path) { return bridge::truth(os().attr("path").attr("exists")(path)); }

void upload_if_needed(nb::handle path, nb::handle file_uuid, nb::handle file_version_id, nb::handle md5_checksum,
                      nb::handle md5_checksum_netcdf4, bool replace, nb::handle add_log) {
    nb::object selection = globals["FileSelect"]("uuid"_a = file_uuid, "version_id"_a = file_version_id);
    nb::object found = globals["file_read"](selection);
    size_t count = nb::len(found);
    if (count != 1)
        bridge::raise(PyExc_ValueError,
                      nb::str("Expected exactly 1 file, found {} for {}").format(count, selection));
    nb::object status = found[0].attr("status");
    bool secured = status.equal(globals["FileStatusRem"].attr("secured"));
    if (secured && replace)
        add_log("File is secured on server, but replace is requested, overwriting file on server.");
    if (secured && !replace) {
        add_log("File already secured on server, skipping upload");
        return;
    }
    add_log(nb::str("Uploading file to server (status: {}, replace: {})").format(status, replace ? "True" : "False"));
    nb::object upload_information =
        globals["file_generate_presigned_upload_link_single"](file_uuid, file_version_id);
    globals["upload_new_file_single"](path, upload_information, md5_checksum, md5_checksum_netcdf4);
    add_log("File upload completed successfully");
}

// Whose file names a local copy must be valid for: the host's system.
enum class NamePlatform { posix, windows };

NamePlatform host_platform() {
    return os().attr("name").equal(nb::str("nt")) ? NamePlatform::windows : NamePlatform::posix;
}

// The text of a Python str, one element per character.
std::u32string characters_of(nb::handle text) {
    Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (!copy)
        throw nb::python_error();
    std::u32string characters(copy, copy + PyUnicode_GET_LENGTH(text.ptr()));
    PyMem_Free(copy);
    return characters;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Names Windows opens as a device wherever they stand, with or without an
// extension ("CON", "nul.txt", "com1.tar.gz"), blanks before the dot ignored.
bool is_windows_device_name(std::u32string_view name) {
    std::u32string_view stem = name.substr(0, name.find(U'.'));
    while (!stem.empty() && stem.back() == U' ')
        stem.remove_suffix(1);
    std::u32string upper(stem);
    for (char32_t& c : upper)
        if (c >= U'a' && c <= U'z')
            c -= U'a' - U'A';
    if (upper == U"CON" || upper == U"PRN" || upper == U"AUX" || upper == U"NUL")
        return true;
    if (upper.size() != 4 || !(upper.starts_with(U"COM") || upper.starts_with(U"LPT")))
        return false;
    char32_t number = upper[3];
    return (number >= U'1' && number <= U'9') || number == U'\u00B9' || number == U'\u00B2' || number == U'\u00B3';
}

// One plain path component, on this system and on the one it mirrors: no
// separator or NUL, not "." or "..", no drive letter. On Windows also nothing
// Windows would turn into another file: a ":" (a stream of another file), a
// device name, or a trailing dot or blank (which Windows drops).
bool is_plain_file_name(nb::handle name, NamePlatform platform) {
    if (!nb::isinstance<nb::str>(name))
        return false;
    std::u32string text = characters_of(name);
    if (text.empty() || text == U"." || text == U".." || text.find_first_of(U"/\\") != std::u32string::npos ||
        text.find(U'\0') != std::u32string::npos)
        return false;
    if (text.size() >= 2 && text[1] == U':' && is_ascii_letter(text[0]))
        return false;
    if (platform == NamePlatform::posix)
        return true;
    return text.find(U':') == std::u32string::npos && text.back() != U'.' && text.back() != U' ' &&
           !is_windows_device_name(text);
}

// The platform's name for the copy must stay inside the version's folder.
void require_plain_file_name(nb::handle filename) {
    if (!is_plain_file_name(filename, host_platform()))
        bridge::raise(PyExc_ValueError, nb::str("File name {!r} is not a plain file name; the local copy would "
                                                "not be that file in its folder")
                                            .format(filename));
}

// A path's bytes as the file system takes them (os.fsencode), so names that
// are not valid UTF-8 are copied as the host's own file functions would.
std::string file_system_path(nb::handle path) { return bridge::fs_bytes(path); }

// The copy goes to a temporary name in the version's folder and replaces the
// target in one rename, so a failed copy never leaves a half-written file.
void copy_into_folder(nb::handle source_path, nb::handle folder_path, nb::handle target_path) {
    std::string source = file_system_path(source_path), folder = file_system_path(folder_path),
                target = file_system_path(target_path);
    CopyFailure failure = bridge::without_gil([&] { return copy_into_place(source, folder, target); });
    if (failure)
        bridge::raise_os_error(failure);
}

// Whether the old copy lies where the store itself puts a copy of this
// version: in the version's folder (the folder part's links and ".." resolved),
// under a plain name. A link standing anywhere else is not the store's, even
// when it leads into the folder.
bool in_version_folder(nb::handle old_path, nb::handle folder) {
    nb::object path = os().attr("path");
    nb::object realpath = path.attr("realpath");
    return is_plain_file_name(path.attr("basename")(old_path), host_platform()) &&
           realpath(path.attr("dirname")(old_path)).equal(realpath(folder));
}

// Removed only once the new copy and its record are in place; a copy that
// cannot be removed is reported and left. The record names the old copy, and
// a damaged record may name any file: only a copy in the version's own folder
// is the platform's to remove.
void remove_old_copy(nb::handle old_path, nb::handle new_path, nb::handle folder, nb::handle add_log) {
    if (old_path.is_none() || !exists(old_path))
        return;
    nb::object same = os().attr("path").attr("samefile");
    if (exists(new_path) && bridge::truth(same(old_path, new_path)))
        return;
    if (!in_version_folder(old_path, folder)) {
        add_log(nb::str("Old local file {} left in place: it lies outside the version's folder {}")
                    .format(old_path, folder));
        return;
    }
    try {
        os().attr("remove")(old_path);
        add_log(line("Removed old local file: ", old_path));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError))
            throw;
        nb::object reason = nb::str(e.value());
        add_log(nb::str("Warning: Could not remove old file {}: {}").format(old_path, reason));
        logger.warning("Could not remove old file %s: %s", old_path, reason);
    }
}

bool took_place_of(nb::handle old_path, nb::handle new_path) {
    return !old_path.is_none() && nb::str(old_path).equal(new_path);
}

// The new copy, placed and recorded in the platform's local database; on a
// failure after placing it, a copy that took no old copy's place is removed
// again, so the version keeps its old copy and record.
void place_and_record(nb::handle dataset_uuid, nb::handle file_path, nb::handle file, nb::handle old_path,
                      nb::handle add_log, nb::object& folder, nb::object& new_path) {
    bool placed = false;
    try {
        bridge::with_block(globals["get_db_session_context_tavelo"](), [&](nb::object session) {
            nb::object dataset = globals["dao_dataset"].attr("read")(dataset_uuid, session);
            folder = nb::str(bridge::call(globals["create_file_dir"], dataset.attr("scope").attr("uuid"),
                                          dataset_uuid, file.attr("uuid"), file.attr("version_id")));
            new_path = nb::str(os().attr("path").attr("join")(folder, file.attr("filename")));
            os().attr("makedirs")(folder, "exist_ok"_a = true);
            copy_into_folder(file_path, folder, new_path);
            placed = true;
            add_log(line("Copied new file to: ", new_path));
            nb::object selection = globals["FileSelectLocal"]("uuid"_a = file.attr("uuid"),
                                                              "version_id"_a = file.attr("version_id"));
            nb::object update = globals["FileUpdateLocal"]("status"_a = globals["FileStatusLocal"].attr("complete"),
                                                           "local_path"_a = new_path, "synchronized"_a = true);
            globals["dao_file"].attr("update")(selection, update, session, "update_modified_by"_a = false);
        });
    } catch (...) {
        if (placed && !took_place_of(old_path, new_path))
            oslayer::remove_file(file_system_path(new_path));
        throw;
    }
}

}  // namespace

void upload_file_to_server(nb::object file_path, nb::object file_uuid, nb::object file_version_id,
                           nb::object md5_checksum, nb::object md5_checksum_netcdf4, nb::object replace_file,
                           nb::object sync_record) {
    nb::object path = nb::str(file_path);
    nb::object add_log = sync_record.attr("add_log");
    add_log(nb::str("Uploading file to server with version id {} (if needed)").format(file_version_id));
    try {
        upload_if_needed(path, file_uuid, file_version_id, md5_checksum, md5_checksum_netcdf4,
                         bridge::truth(replace_file), add_log);
    } catch (...) {
        bridge::CaughtError error = bridge::to_python_error(std::current_exception());
        if (!bridge::is_ordinary(error))
            error.rethrow();
        bridge::Handling handling(error);
        nb::object reason = nb::str(error.value());
        add_log(line("Error uploading file to server: ", reason));
        logger.error("Failed to upload file %s version %s: %s", file_uuid, file_version_id, reason,
                     "exc_info"_a = true);
        error.rethrow();
    }
}

void replace_local_file(nb::object dataset_uuid, nb::object file_path, nb::object file, nb::object sync_record) {
    if (!exists(file_path))
        bridge::raise(PyExc_FileNotFoundError, line("Source file not found: ", file_path));
    nb::object add_log = sync_record.attr("add_log");
    try {
        require_plain_file_name(file.attr("filename"));
        // Read before the update: a client library may keep its records live,
        // and the record then names the new copy.
        nb::object old_path = file.attr("local_path");
        nb::object folder = nb::none(), new_path = nb::none();
        place_and_record(dataset_uuid, file_path, file, old_path, add_log, folder, new_path);
        remove_old_copy(old_path, new_path, folder, add_log);
        add_log("Local file replacement completed successfully");
    } catch (...) {
        bridge::CaughtError error = bridge::to_python_error(std::current_exception());
        if (!bridge::is_ordinary(error))
            error.rethrow();
        bridge::Handling handling(error);
        nb::object message =
            nb::str("Failed to replace local file for {}: {}").format(file.attr("uuid"), error.value());
        add_log(line("Error: ", message));
        logger.error(message, "exc_info"_a = true);
        error.rethrow();
    }
}

}  // namespace ferry
