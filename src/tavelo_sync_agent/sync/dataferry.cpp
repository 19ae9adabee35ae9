// The toolbox backends use while they synchronise one item: the records that
// describe a dataset and its files, and the operations that create or update
// dataset records and upload file versions. The operations live in
// dataferry/*.cpp; this file holds the module's top level and its bindings.
#include <nanobind/stl/string.h>

#include <vector>

#include "dataferry/common.hpp"

using namespace nanobind::literals;

namespace ferry {

bridge::ModuleGlobals globals;
bridge::Logger logger(globals);

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        PyErr_Clear();
        bridge::raise(PyExc_TypeError,
                      nb::str("cannot unpack non-iterable {} object").format(value.type().attr("__name__")));
    }
    nb::object items[2];
    for (int got = 0; got < 2; ++got) {
        items[got] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!items[got].is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            bridge::raise(PyExc_ValueError, nb::str("not enough values to unpack (expected 2, got {})").format(got));
        }
    }
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid())
        bridge::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred())
        throw nb::python_error();
    return {std::move(items[0]), std::move(items[1])};
}

nb::str line(const char* text, nb::handle value) { return nb::str("{}{}").format(text, value); }

bool is_connection_error(const bridge::CaughtError& error) {
    return bridge::is_instance(error, globals["CONNECTION_ERRORS"]);
}

bool is_dataset_not_found(const nb::python_error& error) {
    return error.matches(globals["DatasetNotFoundException"]);
}

namespace {

using namespace nb::literals;

// One field of a record type: its annotation and its default (none given:
// required; a callable factory: a new value for every record).
struct Field {
    const char* name;
    nb::object type;
    nb::object default_value = {};
    bool factory = false;
};

// The class statement of a record, before @dataclass turns it into one.
nb::object record_class(nb::handle module, const char* name, const std::vector<Field>& fields) {
    nb::object field = nb::module_::import_("dataclasses").attr("field");
    nb::dict annotations, body;
    for (const Field& f : fields) {
        annotations[f.name] = f.type;
        if (f.factory)
            body[f.name] = field("default_factory"_a = f.default_value);
        else if (f.default_value.is_valid())
            body[f.name] = f.default_value;
    }
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = name;
    body["__annotations__"] = annotations;
    return nb::module_::import_("builtins").attr("type")(name, nb::tuple(), body);
}

nb::object as_dataclass(nb::handle cls) { return nb::module_::import_("dataclasses").attr("dataclass")(cls); }

// Backends fill attributes with whatever they read; the platform stores text.
// The caller's map is normalised in place.
void normalise_dataset_info(nb::object self) {
    if (self.attr("creator").is_none())
        self.attr("creator") = "";
    nb::object attributes = self.attr("attributes");
    for (nb::handle item : nb::list(attributes.attr("items")())) {
        nb::object pair = nb::borrow(item);
        nb::object value = pair[1];
        if (!PyUnicode_Check(value.ptr()))
            attributes[pair[0]] = nb::str(value);
    }
}

void def_records(nb::module_ m) {
    nb::module_ builtins = nb::module_::import_("builtins"), typing = nb::module_::import_("typing");
    nb::object str = builtins.attr("str"), optional = typing.attr("Optional");
    nb::object uuid_type = globals["uuid"].attr("UUID"), datetime = globals["datetime"];

    nb::object dataset_info = record_class(
        m, "dataset_info",
        {{"name", str},
         {"datasetUUID", uuid_type},
         {"scopeUUID", uuid_type},
         {"created", datetime},
         {"alt_uid", optional[str], nb::none()},
         {"description", optional[str], nb::none()},
         {"keywords", typing.attr("List")[str], builtins.attr("list"), true},
         {"attributes", typing.attr("Dict")[nb::make_tuple(str, str)], builtins.attr("dict"), true},
         {"ranking", builtins.attr("int"), nb::int_(0)},
         {"creator", str, nb::str("")}});
    bridge::def_method(dataset_info, "__post_init__", &normalise_dataset_info);
    m.attr("dataset_info") = as_dataclass(dataset_info);

    nb::object file_info = record_class(m, "file_info",
                                        {{"name", str},
                                         {"fileName", str},
                                         {"created", datetime},
                                         {"fileType", optional[globals["FileType"]]},
                                         {"creator", str, nb::str("")},
                                         {"file_generator", optional[str], nb::none()},
                                         {"immutable_on_completion", builtins.attr("bool"), nb::bool_(true)}});
    m.attr("file_info") = as_dataclass(file_info);

    nb::list members;
    for (const auto& [member, value] : {std::pair{"MATCH", 0}, std::pair{"MISMATCH", 1}, std::pair{"EMPTY", 2}})
        members.append(nb::make_tuple(member, value));
    m.attr("FileCompatibility") = nb::module_::import_("enum").attr("Enum")(
        "FileCompatibility", members, "module"_a = m.attr("__name__"), "qualname"_a = "FileCompatibility");
}

// A namespace class: its operations are static, called on the class itself.
void def_dataferry(nb::module_ m) {
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "dataferry";
    nb::object cls = nb::module_::import_("builtins").attr("type")("dataferry", nb::tuple(), body);
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    auto make_static = [&](const char* name) { nb::setattr(cls, name, staticmethod(cls.attr(name))); };

    bridge::def_async(cls, "create_or_update_dataset", &create_or_update_dataset, "live_mode"_a, "s_item"_a,
                      "ds_info"_a, "sync_record"_a, "session"_a = nb::none());
    make_static("create_or_update_dataset");
    bridge::def_async(cls, "upload_xarray", &upload_xarray, "xarray_object"_a, "s_item"_a, "f_info"_a,
                      "sync_record"_a);
    make_static("upload_xarray");
    bridge::def_async(cls, "upload_JSON", &upload_JSON, "content"_a, "s_item"_a, "f_info"_a, "sync_record"_a);
    make_static("upload_JSON");
    bridge::def_async(cls, "upload_file", &upload_file, "file_path"_a, "s_item"_a, "f_info"_a, "sync_record"_a);
    make_static("upload_file");
    m.attr("dataferry") = cls;
}

void import_names() {
    globals.import_name("tavelo_client.local.exceptions", "DatasetNotFoundException");
    globals.import_name("tavelo_client.local.models.file", "FileRead", "FileReadLocal");
    globals.import_name("tavelo_client.local.models.file", "FileSelect", "FileSelectLocal");
    globals.import_name("tavelo_client.local.models.file", "FileUpdate", "FileUpdateLocal");
    globals.import_name("tavelo_client.local.models.file", "FileStatusLocal");
    for (const char* name : {"dataset_create", "dataset_read", "dataset_read_by_alt_uid", "dataset_update"})
        globals.import_name("tavelo_client.remote.endpoints.dataset", name);
    for (const char* name : {"file_create", "file_generate_presigned_upload_link_single", "file_read_by_name",
                             "file_read", "FileSelect"})
        globals.import_name("tavelo_client.remote.endpoints.file", name);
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
    globals.import_name("datetime", "datetime");
}

}  // namespace
}  // namespace ferry

NB_MODULE(dataferry, m) {
    using namespace ferry;
    globals.bind(m);
    import_names();
    logger.bind("tavelo_sync_agent.sync.dataferry");
    def_records(m);
    def_dataferry(m);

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
