// The toolbox backends use while they synchronise one item: the records that
// describe a dataset and its files, and the operations that create or update
// dataset records and upload file versions. The operations live in
// dataferry/*.cpp; this file holds the module's top level and its bindings.
#include <nanobind/stl/string.h>

#include "dataferry/common.hpp"

using namespace nanobind::literals;

namespace ferry {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

// The text goes in as an argument, not as the template, so braces in it stay as written.
nb::str line(const char* text, nb::handle value) { return nb::str("{}{}").format(text, value); }

bool is_connection_error(const bridge::CaughtError& error) {
    return bridge::is_instance(error, globals["CONNECTION_ERRORS"]);
}

bool is_dataset_not_found(const nb::python_error& error) {
    // Subclasses match too. dataset.cpp takes a match to mean that there is no such record and
    // lets other errors through, so widening this test would turn failures into record creation.
    return error.matches(globals["DatasetNotFoundException"]);
}

namespace {

using namespace nb::literals;

// Backends fill attributes with whatever they read; the platform stores text.
// The caller's map is normalised in place.
void normalise_dataset_info(nb::object self) {
    // The field's default of "" covers an omitted creator; an explicit None is brought to the same
    // value here.
    if (self.attr("creator").is_none())
        self.attr("creator") = "";
    nb::object attributes = self.attr("attributes");
    // The list is a snapshot of the items, so the loop does not walk the map while writing to it.
    for (nb::handle item : nb::list(attributes.attr("items")())) {
        nb::object pair = nb::borrow(item);
        nb::object value = pair[1];
        // Text is kept and other values become their str(): 3 turns into "3", None into "None".
        // Keys stay as given. compare_and_prepare_update later compares this map with the stored
        // one, where 3 and "3" would count as a difference.
        if (!PyUnicode_Check(value.ptr()))
            attributes[pair[0]] = nb::str(value);
    }
}

// Fills the namespace that the operations read at call time. It has to run before the record types
// are declared, because those take `uuid`, `datetime` and `FileType` from it.
void import_names() {
    globals.import_name("tavelo_client.local.exceptions", "DatasetNotFoundException");
    // The third argument is the name the object gets in this module. Local and remote models share
    // class names such as FileRead, so without distinct endings one import would replace the
    // other.
    globals.import_name("tavelo_client.local.models.file", "FileRead", "FileReadLocal");
    globals.import_name("tavelo_client.local.models.file", "FileSelect", "FileSelectLocal");
    globals.import_name("tavelo_client.local.models.file", "FileUpdate", "FileUpdateLocal");
    globals.import_name("tavelo_client.local.models.file", "FileStatusLocal");
    for (const char* name : {"dataset_create", "dataset_read", "dataset_read_by_alt_uid", "dataset_update"})
        globals.import_name("tavelo_client.remote.endpoints.dataset", name);
    for (const char* name : {"file_create", "file_generate_presigned_upload_link_single", "file_read_by_name",
                             "file_read", "FileSelect"})
        globals.import_name("tavelo_client.remote.endpoints.file", name);
    // DatasetCreate without an ending is the remote kind, DatasetCreateLocal the local one.
    // find_or_create_remote and create_or_update_local pick theirs by these names.
    globals.import_name("tavelo_client.remote.endpoints.models.dataset", "DatasetCreate");
    globals.import_name("tavelo_client.remote.endpoints.models.dataset", "DatasetUpdate", "DatasetUpdateRem");
    globals.import_name("tavelo_client.remote.endpoints.models.dataset", "DatasetRead", "DatasetReadRem");
    globals.import_name("tavelo_client.remote.endpoints.models.types", "FileStatusRem");
    globals.import_name("tavelo_client.remote.endpoints.models.types", "FileType");
    globals.import_name("tavelo_client.remote.endpoints.models.file", "FileCreate");
    globals.import_name("tavelo_client.remote.endpoints.models.file", "FileRead", "FileReadRem");
    globals.import_name("tavelo_client.local.database", "get_db_session_context", "get_db_session_context_tavelo");
    globals.import_name("tavelo_client.local.dao.dataset", "dao_dataset");
    globals.import_name("tavelo_client.local.dao.file", "dao_file");
    globals.import_name("tavelo_client.local.models.dataset", "DatasetCreate", "DatasetCreateLocal");
    globals.import_name("tavelo_client.local.models.dataset", "DatasetRead", "DatasetReadLocal");
    globals.import_name("tavelo_client.local.models.dataset", "DatasetUpdate", "DatasetUpdateLocal");
    globals.import_name("tavelo_client.settings.folders", "create_file_dir");
    globals.import_name("tavelo_client.remote.errors", "CONNECTION_ERRORS");
    globals.import_name("tavelo_client.remote.upload.checksums.hdf5", "md5_netcdf4");
    globals.import_name("tavelo_client.remote.upload.checksums.any", "md5");
    globals.import_name("tavelo_client.remote.upload.single_part", "upload_new_file_single");
    globals.import_name("tavelo_client.python_api.dataset_model.files", "generate_version_id");
    globals.import_name("tavelo_sync_agent.sync.sync_records.manager", "SyncRecordManager");
    globals.import_name("tavelo_sync_agent.sync.sync_records.models", "ContentAwareChecksum");
    globals.import_name("tavelo_sync_agent.schemas", "SyncItemSchema");
    globals.import_name("tavelo_sync_agent.crud.parcelings", "crud_parcelings");
    // The host's facilities: paths and files, temporary folders, JSON text,
    // identifiers, clock; xarray is loaded whole, as its datasets pass through.
    globals.import_module("xarray", "xr");
    for (const char* name : {"os", "json", "tempfile", "uuid"})
        globals.import_module(name, name);
    // This is the class datetime.datetime, not the module, so it can serve directly as the type of
    // the `created` fields.
    globals.import_name("datetime", "datetime");
}

}  // namespace
}  // namespace ferry

BRIDGE_MODULE(dataferry, m) {
    using namespace ferry;
    globals.bind(m);
    import_names();
    logger.bind("tavelo_sync_agent.sync.dataferry");

    nb::object str = bridge::builtin("str"), optional = bridge::typing("Optional");
    nb::object uuid_type = globals["uuid"].attr("UUID"), datetime = globals["datetime"];
    nb::object none = nb::none(), empty = nb::str(""), zero = nb::int_(0), yes = nb::bool_(true);

    // Entries with just a name and a type have no default. For keywords and attributes the list
    // and dict constructors are passed in place of a default value, so that records do not share
    // one mutable object. normalise_dataset_info writes into the attributes map, and a shared map
    // would carry entries from one record to the next.
    bridge::make_record(m, "dataset_info",
                        {{"name", str},
                         {"datasetUUID", uuid_type},
                         {"scopeUUID", uuid_type},
                         {"created", datetime},
                         {"alt_uid", optional[str], none},
                         {"description", optional[str], none},
                         {"keywords", bridge::typing("List")[str], nb::handle(), bridge::builtin("list")},
                         {"attributes", bridge::typing("Dict")[nb::make_tuple(str, str)], nb::handle(),
                          bridge::builtin("dict")},
                         {"ranking", bridge::builtin("int"), zero},
                         {"creator", str, empty}},
                        &normalise_dataset_info);
    // fileType accepts None but has no default, so the caller must give it; upload_xarray and
    // upload_JSON overwrite it with the type they write. No normalising function is passed for
    // this record.
    bridge::make_record(m, "file_info",
                        {{"name", str},
                         {"fileName", str},
                         {"created", datetime},
                         {"fileType", optional[globals["FileType"]]},
                         {"creator", str, empty},
                         {"file_generator", optional[str], none},
                         {"immutable_on_completion", bridge::builtin("bool"), yes}},
                        nb::handle());
    // There is no calling Python module for Enum to infer here, so module and qualname are given;
    // pickling a member relies on them to find the class again. Members of a plain Enum are
    // truthy, even MATCH with its value 0, so compare against the members instead of testing for
    // truth.
    m.attr("FileCompatibility") = nb::module_::import_("enum").attr("Enum")(
        "FileCompatibility",
        nb::make_tuple(nb::make_tuple("MATCH", 0), nb::make_tuple("MISMATCH", 1), nb::make_tuple("EMPTY", 2)),
        "module"_a = m.attr("__name__"), "qualname"_a = "FileCompatibility");

    // A namespace class: its operations are static, called on the class itself.
    nb::object ferry = bridge::make_class(m, "dataferry", nb::tuple());
    // The operations have no self parameter. Without staticmethod, a call through an instance
    // would pass that instance as the first argument.
    bridge::decorated_by static_(bridge::builtin("staticmethod"));
    bridge::def_async(ferry, "create_or_update_dataset", &create_or_update_dataset, "live_mode"_a, "s_item"_a,
                      "ds_info"_a, "sync_record"_a, "session"_a = none, static_);
    bridge::def_async(ferry, "upload_xarray", &upload_xarray, "xarray_object"_a, "s_item"_a, "f_info"_a,
                      "sync_record"_a, static_);
    bridge::def_async(ferry, "upload_JSON", &upload_JSON, "content"_a, "s_item"_a, "f_info"_a, "sync_record"_a,
                      static_);
    // upload_xarray and upload_JSON reach this operation through the class attribute, so its name
    // and the order of its four arguments must stay in step with upload_through_class.
    bridge::def_async(ferry, "upload_file", &upload_file, "file_path"_a, "s_item"_a, "f_info"_a, "sync_record"_a,
                      static_);

    // dataset.cpp calls this through the module's namespace and passes updateSchema by keyword, so
    // a renamed function or argument fails at run time, not at build time.
    bridge::def_function(m, "compare_and_prepare_update", &compare_and_prepare_update, "ds_info"_a,
                         "existing_dataset"_a, "updateSchema"_a);
    bridge::def_function(m, "read_files", &read_files, "dataset_uuid"_a, "file_name"_a);
    bridge::def_function(m, "check_file_status_and_replacement_needed", &check_file_status_and_replacement_needed,
                         "file"_a, "md5_checksum"_a, "md5_checksum_netcdf4"_a);
    bridge::def_function(m, "has_MD5_match", &has_MD5_match, "file"_a, "md5_checksum"_a, "md5_checksum_netcdf4"_a);
    bridge::def_function(m, "upload_file_to_server", &upload_file_to_server, "file_path"_a, "file_uuid"_a,
                         "file_version_id"_a, "md5_checksum"_a, "md5_checksum_netcdf4"_a, "replace_file"_a,
                         "sync_record"_a);
    bridge::def_function(m, "replace_local_file", &replace_local_file, "dataset_uuid"_a, "file_path"_a, "file"_a,
                         "sync_record"_a);
}
