// What the translation units of the dataset and file transfer module share:
// the module's globals and logger, and the few Python idioms they all need.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

#include "bridge.hpp"

namespace ferry {

namespace nb = nanobind;

// The module's own namespace: every name taken from another module, and the
// module's own functions, are read from it at call time so that replacing
// one on the module takes effect at the next call.
extern bridge::ModuleGlobals globals;
extern bridge::Logger logger;

// `with manager as value: await body(value)` for a synchronous context
// manager (a sync-record section, a platform-database session, a temporary
// folder) whose block awaits. Python's exit rules: the error leaving the
// block goes to __exit__ as the error being handled and is raised again,
// the same object, unless __exit__ suppresses it.
template <class Body>
bridge::Task<void> with_awaiting(nb::object manager, Body body) {
    nb::object type = nb::borrow(manager.type());
    nb::object exit = type.attr("__exit__");
    nb::object value = type.attr("__enter__")(manager);
    bridge::CaughtError failure;
    try {
        co_await body(std::move(value));
    } catch (...) {
        failure = bridge::to_python_error(std::current_exception());
    }
    if (!failure) {
        exit(manager, nb::none(), nb::none(), nb::none());
        co_return;
    }
    nb::object traceback = nb::steal(PyException_GetTraceback(failure.value().ptr()));
    nb::object suppress;
    {
        bridge::Handling handling(failure);
        suppress = exit(manager, failure.value().type(), failure.value(),
                        traceback.is_valid() ? traceback : nb::none());
    }
    if (!bridge::truth(suppress))
        failure.rethrow();
}

// `text + str(value)`: a sync-record line made of a fixed text and a value.
nb::str line(const char* text, nb::handle value);

// True when the caught error is one of the client library's connection errors.
bool is_connection_error(const bridge::CaughtError& error);

// A not-found of the client library's dataset reads.
bool is_dataset_not_found(const nb::python_error& error);

// The operations, each in its own translation unit; bound in dataferry.cpp.
bridge::Task<void> create_or_update_dataset(nb::object live_mode, nb::object s_item, nb::object ds_info,
                                            nb::object sync_record, nb::object session);
nb::object compare_and_prepare_update(nb::object ds_info, nb::object existing_dataset, nb::object updateSchema);

bridge::Task<void> upload_file(nb::object file_path, nb::object s_item, nb::object f_info, nb::object sync_record);
nb::object read_files(nb::object dataset_uuid, nb::object file_name);
nb::object check_file_status_and_replacement_needed(nb::object file, nb::object md5_checksum,
                                                    nb::object md5_checksum_netcdf4);
bool has_MD5_match(nb::object file, nb::object md5_checksum, nb::object md5_checksum_netcdf4);

void upload_file_to_server(nb::object file_path, nb::object file_uuid, nb::object file_version_id,
                           nb::object md5_checksum, nb::object md5_checksum_netcdf4, nb::object replace_file,
                           nb::object sync_record);
void replace_local_file(nb::object dataset_uuid, nb::object file_path, nb::object file, nb::object sync_record);

bridge::Task<void> upload_xarray(nb::object xarray_object, nb::object s_item, nb::object f_info,
                                 nb::object sync_record);
bridge::Task<void> upload_JSON(nb::object content, nb::object s_item, nb::object f_info, nb::object sync_record);

}  // namespace ferry
