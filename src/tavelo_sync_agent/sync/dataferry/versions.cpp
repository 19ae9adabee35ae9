// The version decision of one file: its checksums against the versions the
// platform holds locally and remotely decide whether the content is the same
// version again, new content for the latest version, or a new version.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "common.hpp"
#include "os_error.hpp"
#include "../absent_path.hpp"
#include "../../regular_file.hpp"

namespace ferry {
namespace {

using namespace nb::literals;

nb::object hexdigest(nb::handle hash) { return hash.attr("hexdigest")(); }

nb::object verdict(const char* member, bool replace) {
    return nb::make_tuple(globals["FileCompatibility"].attr(member), replace);
}

[[noreturn]] void raise_not_a_file(nb::handle file) {
    bridge::raise(PyExc_ValueError, nb::str("File {} is not a valid file object").format(file));
}

bool is_local(nb::handle file) { return nb::isinstance(file, globals["FileReadLocal"]); }
bool is_remote(nb::handle file) { return nb::isinstance(file, globals["FileReadRem"]); }

// A content-aware checksum that cannot be computed is no match.
bool content_aware_match(nb::handle local_path, nb::handle md5_checksum_netcdf4) {
    try {
        return hexdigest(globals["md5_netcdf4"](local_path)).equal(hexdigest(md5_checksum_netcdf4));
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        return false;
    }
}

// The file being uploaded, held open from the start: its size, checksums,
// upload and local copy all come from the file that stood at the path when the
// upload began, never from what a link put in its place meanwhile leads to.
// The client library opens files by name; it is given a name that opens the
// held file, or where the system has none, a private snapshot copied from it.
class HeldSource {
public:
    // Fails as the host's own open would; a link, folder, pipe or device at
    // the path is also named in a warning, as it stands where the file stood.
    explicit HeldSource(nb::handle path)
        : path_(nb::borrow(path)), file_(regular_file::open(bridge::fs_bytes(path))) {
        if (*file_)
            return;
        if (file_->refusal() != oslayer::Refusal::none)
            logger.warning("Passing over %s for this attempt: it is %s, not a regular file.", path,
                           refusal_text(file_->refusal()));
        regular_file::raise_failure(*file_);
    }
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;
    ~HeldSource() {
        if (snapshot_.empty())
            return;
        oslayer::remove_file(snapshot_);
        oslayer::remove_folder(oslayer::parent_folder(snapshot_));
    }

    nb::object size() const {
        long long bytes = 0;
        if (oslayer::Failure failure = file_->size(bytes))
            bridge::raise_os_error(failure);
        return nb::int_(bytes);
    }

    // The name to hand to whatever opens the file by name.
    nb::object by_name() {
        if (!name_.is_valid())
            name_ = bridge::fs_text(reopen_or_snapshot());
        return name_;
    }

private:
    static const char* refusal_text(oslayer::Refusal refusal) {
        switch (refusal) {
        case oslayer::Refusal::link: return "a link";
        case oslayer::Refusal::folder: return "a folder";
        default: return "a pipe, device or socket";
        }
    }

    std::string reopen_or_snapshot() {
        std::string name = file_->reopen_path();
        if (!name.empty())
            return name;
        nb::object folder = globals["tempfile"].attr("mkdtemp")("prefix"_a = "tavelo-upload-");
        nb::object file_name = globals["os"].attr("path").attr("basename")(path_);
        std::string target = bridge::fs_bytes(globals["os"].attr("path").attr("join")(folder, file_name));
        oslayer::Failure failure = bridge::without_gil([&] { return file_->copy_to(target); });
        if (failure) {
            oslayer::remove_folder(bridge::fs_bytes(folder));
            bridge::raise_os_error(failure);
        }
        snapshot_ = target;
        return target;
    }

    nb::object path_;
    std::unique_ptr<oslayer::PinnedFile> file_;
    nb::object name_;
    std::string snapshot_;  // the private copy, removed with its folder at the end
};

// The remote record to create, filled from the descriptor before anything else.
nb::object file_create_record(const HeldSource& source, nb::handle s_item, nb::handle f_info) {
    nb::object file_type = f_info.attr("fileType");
    if (file_type.is_none())
        file_type = globals["FileType"].attr("UNKNOWN");
    return globals["FileCreate"]("name"_a = f_info.attr("name"), "filename"_a = f_info.attr("fileName"),
                                 "creator"_a = f_info.attr("creator"), "uuid"_a = globals["uuid"].attr("uuid4")(),
                                 "collected"_a = f_info.attr("created"), "size"_a = source.size(),
                                 "type"_a = file_type, "file_generator"_a = f_info.attr("file_generator"),
                                 "version_id"_a = 0, "ds_uuid"_a = s_item.attr("datasetUUID"),
                                 "immutable"_a = f_info.attr("immutable_on_completion"));
}

struct Checksums {
    nb::object md5;
    nb::object netcdf4;  // the content-aware checksum, the plain md5 again, or none
};

Checksums compute_checksums(nb::handle path, nb::handle record, nb::handle entry, nb::handle s_item,
                            nb::handle f_info, nb::handle sync_record) {
    Checksums sums{globals["md5"](path), nb::none()};
    entry.attr("md5") = hexdigest(sums.md5);
    if (!record.attr("type").equal(globals["FileType"].attr("HDF5_NETCDF")))
        return sums;
    try {
        nb::object md5_netcdf4 = globals["md5_netcdf4"];
        sums.netcdf4 = md5_netcdf4(path);
        entry.attr("content_aware_checksum") =
            globals["ContentAwareChecksum"].attr("from_callable")(md5_netcdf4, hexdigest(sums.netcdf4));
    } catch (nb::python_error& e) {
        if (!bridge::is_ordinary(e))
            throw;
        bridge::Handling handling(e);
        nb::object name = f_info.attr("name");
        logger.warning("Could not calculate md5 checksum for file %s, of dataset with uuid : %s. This file will be "
                       "considered as a normal H5 file.",
                       name, s_item.attr("datasetUUID"));
        sync_record.attr("add_log")(nb::str("Could not calculate md5 (NETCDF4) checksum for file {}. This file will "
                                            "be considered as a normal H5 file.")
                                        .format(name));
        record.attr("type") = globals["FileType"].attr("HDF5");
        sums.netcdf4 = globals["md5"](path);
    }
    return sums;
}

struct Judged {
    nb::object version;  // the file record, or none
    nb::object compatibility;
    bool replace;
};

Judged judge(nb::handle versions, nb::handle version_id, const Checksums& sums) {
    nb::object version = versions.attr("get")(version_id);
    auto [compatibility, replace] =
        bridge::unpack_pair(globals["check_file_status_and_replacement_needed"](version, sums.md5, sums.netcdf4));
    return {version, compatibility, bridge::truth(replace)};
}

bool is(const Judged& judged, const char* member) {
    return judged.compatibility.equal(globals["FileCompatibility"].attr(member));
}

nb::object latest_version_id(nb::handle local, nb::handle remote) {
    nb::list ids(local);
    for (nb::handle id : remote)
        ids.append(id);
    if (ids.size() == 0)
        return nb::int_(-1);
    return nb::module_::import_("builtins").attr("max")(ids);
}

// The identifier of the file's existing versions: local ones first.
void take_existing_file_uuid(nb::handle record, nb::handle local, nb::handle remote) {
    for (nb::handle versions : {local, remote}) {
        if (nb::len(versions) == 0)
            continue;
        nb::object first = nb::iter(versions.attr("values")()).attr("__next__")();
        record.attr("uuid") = first.attr("uuid");
        return;
    }
}

// Uploads into the judged remote version (none: the one just created).
void upload_version(nb::handle path, nb::handle record, const Checksums& sums, const Judged& remote,
                    nb::handle sync_record) {
    bridge::call(globals["upload_file_to_server"], path, record.attr("uuid"), record.attr("version_id"), sums.md5,
                 sums.netcdf4, remote.replace, sync_record);
}

void replace_local_copy(nb::handle path, const Judged& local, nb::handle s_item, nb::handle sync_record) {
    if (local.version.is_none() || !local.replace)
        return;
    sync_record.attr("add_log")(
        "Local version found, replacing local file, as it is not immutable and the content is different.");
    globals["replace_local_file"](s_item.attr("datasetUUID"), path, local.version, sync_record);
}

// Steps that may fail; the caller records what they raise.
// Logs and messages name the file's own path; whatever opens it by name is
// given the held file's name.
void decide_and_upload(nb::handle file_path, HeldSource& source, nb::handle record, nb::handle entry,
                       nb::handle s_item, nb::handle f_info, nb::handle sync_record) {
    nb::object add_log = sync_record.attr("add_log");
    nb::object name = f_info.attr("name");
    add_log(line("Starting upload process for file ", name));
    if (source.size().equal(nb::int_(0))) {
        logger.warning("File %s is empty, skipping.", file_path);
        return;
    }
    add_log(line("Reading file versions for file ", name));
    auto [local, remote] = bridge::unpack_pair(globals["read_files"](s_item.attr("datasetUUID"), name));
    nb::object path = source.by_name();
    Checksums sums = compute_checksums(path, record, entry, s_item, f_info, sync_record);

    nb::object current_id = globals["generate_version_id"](f_info.attr("created"));
    record.attr("version_id") = current_id;
    nb::object latest_id = latest_version_id(local, remote);
    Judged current_local = judge(local, current_id, sums);
    Judged current_remote = judge(remote, current_id, sums);
    Judged last_local = judge(local, latest_id, sums);
    Judged last_remote = judge(remote, latest_id, sums);
    take_existing_file_uuid(record, local, remote);

    bool same_version = !is(current_local, "MISMATCH") && !is(current_remote, "MISMATCH") &&
                        !(is(current_local, "EMPTY") && is(current_remote, "EMPTY"));
    bool last_version = (is(last_local, "MATCH") || is(last_remote, "MATCH")) && !is(last_local, "MISMATCH") &&
                        !is(last_remote, "MISMATCH");
    if (same_version) {
        if (current_remote.version.is_none()) {
            add_log("No remote version found, creating new file on server");
            globals["file_create"](record);
        } else {
            add_log("Remote version found, no need to create new file on server");
        }
        upload_version(path, record, sums, current_remote, sync_record);
        replace_local_copy(path, current_local, s_item, sync_record);
    } else if (last_version) {
        record.attr("version_id") = latest_id;
        if (last_remote.version.is_none()) {
            add_log("No remote version found, creating new file on server (last version present of the local "
                    "file).");
            globals["file_create"](record);
        } else {
            add_log("Remote version found, no need to create new file on server (last version present of the "
                    "local file).");
        }
        upload_version(path, record, sums, last_remote, sync_record);
        replace_local_copy(path, last_local, s_item, sync_record);
    } else {
        add_log("File is not compatible with the existing file versions, creating new file on server.");
        record.attr("version_id") = globals["generate_version_id"](globals["datetime"].attr("now")());
        globals["file_create"](record);
        upload_version(path, record, sums, Judged{nb::none(), nb::none(), false}, sync_record);
    }
}

void fill_upload_entry(nb::handle entry, nb::handle record, nb::handle path) {
    entry.attr("filename") = record.attr("filename");
    entry.attr("file_uuid") = record.attr("uuid");
    entry.attr("version_id") = record.attr("version_id");
    entry.attr("file_path") = path;
    entry.attr("file_m_time") = record.attr("collected");
    entry.attr("size") = record.attr("size");
    entry.attr("fileType") = record.attr("type");
    entry.attr("version_id") = record.attr("version_id");
}

// Records a failed upload. A connection error is given back to be raised
// again once the entry is filled; anything else is recorded and swallowed,
// which marks the item for another attempt later.
bridge::CaughtError record_failure(const bridge::CaughtError& error, nb::handle sync_record) {
    bridge::Handling handling(error);
    std::string traceback = bridge::format_exception(error);
    if (is_connection_error(error)) {
        sync_record.attr("add_error")("Connection error", error.value(), traceback);
        return error;
    }
    sync_record.attr("add_error")("Error uploading file to server, will try again later.", error.value(),
                                  traceback);
    logger.exception("Failed to upload file :/");
    return {};
}

void upload_in_entry(nb::handle path, nb::handle s_item, nb::handle f_info, nb::handle sync_record,
                     nb::handle entry) {
    HeldSource source(path);
    nb::object record = file_create_record(source, s_item, f_info);
    bridge::CaughtError raised_again;
    try {
        decide_and_upload(path, source, record, entry, s_item, f_info, sync_record);
    } catch (...) {
        bridge::CaughtError error = bridge::to_python_error(std::current_exception());
        raised_again = bridge::is_ordinary(error) ? record_failure(error, sync_record) : error;
    }
    fill_upload_entry(entry, record, path);
    if (raised_again)
        raised_again.rethrow();
}

}  // namespace

// Awaited, but never suspends: hashing, reads, uploads and the local copy
// all run to the end here, on the event loop's thread.
bridge::Task<void> upload_file(nb::object file_path, nb::object s_item, nb::object f_info, nb::object sync_record) {
    nb::object path = nb::str(file_path);
    nb::object entry_block = sync_record.attr("add_upload_task")(f_info.attr("name"));
    bridge::with_block(entry_block, [&](nb::object entry) { upload_in_entry(path, s_item, f_info, sync_record, entry); });
    co_return;
}

nb::object read_files(nb::object dataset_uuid, nb::object file_name) {
    nb::dict local, remote;
    bridge::with_block(globals["get_db_session_context_tavelo"](), [&](nb::object session) {
        try {
            nb::object records =
                globals["dao_file"].attr("get_file_by_name")(dataset_uuid, file_name, "session"_a = session);
            nb::object validate = globals["FileReadLocal"].attr("model_validate");
            for (nb::handle record : records)
                local[record.attr("version_id")] = validate(record);
        } catch (nb::python_error& e) {
            if (!is_dataset_not_found(e))
                throw;
            local.clear();
        }
    });
    for (nb::handle record : globals["file_read_by_name"](dataset_uuid, file_name))
        remote[record.attr("version_id")] = record;
    return nb::make_tuple(local, remote);
}

nb::object check_file_status_and_replacement_needed(nb::object file, nb::object md5_checksum,
                                                    nb::object md5_checksum_netcdf4) {
    if (file.is_none())
        return verdict("EMPTY", false);
    nb::object has_match = globals["has_MD5_match"];
    if (is_local(file)) {
        if (file.attr("local_path").is_none())
            return verdict("MATCH", false);
        // A local copy that no longer exists (a user deleted it) is no local
        // copy; any other failure to read it is a real error.
        try {
            if (bridge::truth(has_match(file, md5_checksum, md5_checksum_netcdf4)))
                return verdict("MATCH", false);
        } catch (nb::python_error& e) {
            if (!absent_path::means_nothing_exists(e))
                throw;
            return verdict("MATCH", false);
        }
    } else if (is_remote(file)) {
        if (!file.attr("status").equal(globals["FileStatusRem"].attr("secured")))
            return verdict("MATCH", false);
        if (file.attr("md5_checksum").is_none())
            return verdict("MISMATCH", false);
        if (bridge::truth(has_match(file, md5_checksum, md5_checksum_netcdf4)))
            return verdict("MATCH", false);
    } else {
        raise_not_a_file(file);
    }
    // The content differs: only a mutable version may take it, overwritten.
    if (!bridge::truth(file.attr("immutable")))
        return verdict("MATCH", true);
    return verdict("MISMATCH", false);
}

bool has_MD5_match(nb::object file, nb::object md5_checksum, nb::object md5_checksum_netcdf4) {
    if (is_local(file)) {
        nb::object local_path = file.attr("local_path");
        if (local_path.is_none())
            return false;
        if (hexdigest(globals["md5"](local_path)).equal(hexdigest(md5_checksum)))
            return true;
        return !md5_checksum_netcdf4.is_none() && content_aware_match(local_path, md5_checksum_netcdf4);
    }
    if (is_remote(file)) {
        nb::object stored = file.attr("md5_checksum");
        if (stored.is_none())
            return false;
        if (stored.equal(hexdigest(md5_checksum)))
            return true;
        return !md5_checksum_netcdf4.is_none() && stored.equal(hexdigest(md5_checksum_netcdf4));
    }
    raise_not_a_file(file);
}

}  // namespace ferry
