// Shared machinery of the tarn Python module.
//
// Every area of the library binds itself in one file (graph.cpp, gemm.cpp, ...) through a
// bind_<area>() function called by module.cpp in dependency order. The pieces here keep
// those files short and alike:
//   - unwrap() turns a Result into its value or raises tarn.CompileError;
//   - Record<T> binds a plain record: __repr__ is the C++ operator<< text, __eq__ is the
//     record's deep equality, and configuration records get a keyword-argument
//     constructor whose defaults are the value-initialised C++ record;
//   - ListView<T> exposes a vector inside an immutable owner (a Schedule, a plan, a lowered
//     program) as a read-only sequence without copying it;
//   - without_gil() runs a long library call with the interpreter lock released;
//   - edited() runs a C++ schedule edit (append_*) on a copy and returns the copy.
//
// Soundness rule of the module: objects that Python can reach by reference into C++ storage
// (schedules, plans, lowered records) are immutable from Python, so no reference can
// dangle and a call that released the GIL can never see its input change underneath it.
// Mutable objects (graphs, configurations, weights) are copied before the GIL is released.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <concepts>
#include <map>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/schedule.hpp"

// Commands keep their short arrays inline; Python sees them as lists, like every other
// array of the library.
namespace pybind11::detail {
template <class T, std::size_t N>
struct type_caster<tarn::InlineVector<T, N>> : list_caster<tarn::InlineVector<T, N>, T> {};

// Command metadata is a str -> str dict in Python, whatever its values are stored as.
template <>
struct type_caster<tarn::CommandMetadata> {
    PYBIND11_TYPE_CASTER(tarn::CommandMetadata, const_name("dict[str, str]"));

    bool load(handle source, bool convert) {
        make_caster<std::map<std::string, std::string>> entries;
        if (!entries.load(source, convert)) {
            return false;
        }
        value = tarn::CommandMetadata(cast_op<std::map<std::string, std::string>&>(entries));
        return true;
    }

    static handle cast(const tarn::CommandMetadata& metadata, return_value_policy /*policy*/,
                       handle /*parent*/) {
        dict entries;
        for (const auto& [key, entry] : metadata) {
            entries[str(key.str())] = str(entry.text());
        }
        return entries.release();
    }
};
}  // namespace pybind11::detail

namespace tarn::python {

namespace py = pybind11;

// Carries a CompileError from a binding to the translator that raises tarn.CompileError.
// Never escapes the module.
struct RaisedCompileError {
    CompileError error;
};

// Returns the value of `result` or throws RaisedCompileError with its error.
template <class T>
T unwrap(Result<T>&& result) {
    if (!result) {
        throw RaisedCompileError{std::move(result.error())};
    }
    return std::move(*result);
}

inline void unwrap(Result<void>&& result) {
    if (!result) {
        throw RaisedCompileError{std::move(result.error())};
    }
}

// Returns what `call()` returns, computed with the GIL released. `call` must touch only
// C++ data that no Python thread can change meanwhile (copies or immutable objects).
template <class Call>
auto without_gil(Call&& call) {
    py::gil_scoped_release release;
    return std::forward<Call>(call)();
}

// Returns `schedule` as `edit` changes it, computed on a copy with the GIL released, paired
// with what `edit` returns unless that is void. Python schedules are immutable, so the
// functions that extend a schedule in C++ return a new one and leave their argument as it
// was, on success and failure alike. `edit` must only read copies or immutable objects.
template <class Edit>
auto edited(const Schedule& schedule, Edit&& edit) {
    using Value = typename std::invoke_result_t<Edit&, Schedule&>::value_type;
    if constexpr (std::is_void_v<Value>) {
        return unwrap(without_gil([&]() -> Result<Schedule> {
            Schedule copy = schedule;
            if (auto done = edit(copy); !done) {
                return std::unexpected(std::move(done.error()));
            }
            return copy;
        }));
    } else {
        return unwrap(without_gil([&]() -> Result<std::pair<Schedule, Value>> {
            Schedule copy = schedule;
            auto done = edit(copy);
            if (!done) {
                return std::unexpected(std::move(done.error()));
            }
            return std::pair<Schedule, Value>(std::move(copy), std::move(*done));
        }));
    }
}

// Defines `name(config)` for a standalone planner: the configuration is copied, the plan
// computed with the GIL released, and a failure raised as tarn.CompileError.
template <class Config, class Plan>
void def_planner(py::module_& m, const char* name, Result<Plan> (*planner)(const Config&),
                 const char* doc) {
    m.def(
        name,
        [planner](const Config& config) {
            return unwrap(without_gil([planner, config] { return planner(config); }));
        },
        py::arg("config"), doc);
}

// Returns the operator<< text of `value`.
template <class T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Binds a plain record type.
template <class T>
class Record {
  public:
    Record(py::handle scope, const char* name, const char* doc) : class_(scope, name, doc) {
        if constexpr (requires(std::ostream & out, const T& value) { out << value; }) {
            class_.def("__repr__", [](const T& value) { return text(value); });
        }
        if constexpr (std::equality_comparable<T>) {
            class_.def(
                "__eq__", [](const T& a, const T& b) { return a == b; }, py::is_operator());
            class_.def(
                "__ne__", [](const T& a, const T& b) { return !(a == b); }, py::is_operator());
        }
        if constexpr (std::copy_constructible<T>) {
            class_.def("__copy__", [](const T& value) { return T(value); });
            class_.def("__deepcopy__", [](const T& value, py::dict) { return T(value); });
        }
    }

    // A field Python may read and assign (configuration records).
    template <class M>
    Record& field(const char* name, M T::*member, const char* doc) {
        class_.def_readwrite(name, member, doc);
        defaults_ += std::string(defaults_.empty() ? "" : ", ") + name + "=" +
                     std::string(py::repr(py::cast(T{}.*member)));
        return *this;
    }

    // A field Python may only read (records inside immutable owners).
    template <class M>
    Record& readonly(const char* name, M T::*member, const char* doc) {
        class_.def_readonly(name, member, doc);
        return *this;
    }

    // Adds T(**fields): every keyword names a field; the others keep the C++ defaults.
    Record& keyword_init() {
        const std::string doc = "Takes fields as keyword arguments; defaults: " + defaults_ + ".";
        class_.def(py::init([](const py::kwargs& kwargs) { return from_keywords(kwargs); }),
                   doc.c_str());
        return *this;
    }

    py::class_<T>& cls() { return class_; }
    template <class... Args>
    Record& def(Args&&... args) {
        class_.def(std::forward<Args>(args)...);
        return *this;
    }
    template <class... Args>
    Record& def_property_readonly(Args&&... args) {
        class_.def_property_readonly(std::forward<Args>(args)...);
        return *this;
    }
    template <class... Args>
    Record& def_property(Args&&... args) {
        class_.def_property(std::forward<Args>(args)...);
        return *this;
    }
    template <class... Args>
    Record& def_static(Args&&... args) {
        class_.def_static(std::forward<Args>(args)...);
        return *this;
    }

  private:
    static T from_keywords(const py::kwargs& kwargs) {
        T value{};
        const py::object type = py::type::of<T>();
        // A borrowed wrapper, so that each keyword goes through the field's own setter
        // and its conversion checks.
        py::object borrowed = py::cast(&value, py::return_value_policy::reference);
        for (const auto& [key, item] : kwargs) {
            const py::object attribute = py::getattr(type, key, py::none());
            if (!PyObject_IsInstance(attribute.ptr(),
                                     reinterpret_cast<PyObject*>(&PyProperty_Type))) {
                throw py::type_error(std::string(py::str(type.attr("__name__"))) +
                                     "() got an unexpected keyword argument '" +
                                     std::string(py::str(key)) + "'");
            }
            py::setattr(borrowed, key, item);
        }
        borrowed = py::object();
        return value;
    }

    py::class_<T> class_;
    std::string defaults_;
};

// A read-only sequence over a vector owned by an immutable Python object.
template <class T>
struct ListView {
    py::object owner;
    const std::vector<T>* items;
};

// Returns a view of `items`, which `owner` holds and keeps alive.
template <class T>
ListView<T> view(py::object owner, const std::vector<T>& items) {
    return ListView<T>{std::move(owner), &items};
}

// Binds ListView<T> as `name`; T must already be bound.
template <class T>
void bind_list_view(py::handle scope, const char* name) {
    using View = ListView<T>;
    py::class_<View>(scope, name, "A read-only sequence inside a schedule, plan or program.")
        .def("__len__", [](const View& v) { return v.items->size(); })
        .def(
            "__getitem__",
            [](py::object self, py::ssize_t index) {
                const View& v = self.cast<const View&>();
                const auto size = static_cast<py::ssize_t>(v.items->size());
                if (index < 0) {
                    index += size;
                }
                if (index < 0 || index >= size) {
                    throw py::index_error("index out of range");
                }
                return py::cast(&(*v.items)[static_cast<std::size_t>(index)],
                                py::return_value_policy::reference_internal, self);
            },
            "Returns the element at `index` (negative counts from the end).")
        .def(
            "__getitem__",
            [](py::object self, const py::slice& slice) {
                const View& v = self.cast<const View&>();
                py::ssize_t start = 0, stop = 0, step = 0, length = 0;
                if (!slice.compute(static_cast<py::ssize_t>(v.items->size()), &start, &stop, &step,
                                   &length)) {
                    throw py::error_already_set();
                }
                py::list out;
                for (py::ssize_t i = 0; i < length; ++i) {
                    out.append(py::cast(&(*v.items)[static_cast<std::size_t>(start + i * step)],
                                        py::return_value_policy::reference_internal, self));
                }
                return out;
            },
            "Returns the elements of `slice` as a list.")
        .def(
            "__iter__",
            [](const View& v) { return py::make_iterator(v.items->begin(), v.items->end()); },
            py::keep_alive<0, 1>())
        .def("__repr__", [](const View& v) {
            std::ostringstream out;
            out << '[';
            for (std::size_t i = 0; i < v.items->size(); ++i) {
                out << (i == 0 ? "" : ", ") << (*v.items)[i];
            }
            out << ']';
            return out.str();
        });
}

// The areas, each in its own file, bound in this order by module.cpp.
void bind_emulate(py::module_& m);
void bind_errors(py::module_& m);
void bind_graph(py::module_& m);
void bind_schedule(py::module_& m);
void bind_memory(py::module_& m);
void bind_compile(py::module_& m);
void bind_compose(py::module_& m);
void bind_encoder(py::module_& m);
void bind_gemm(py::module_& m);
void bind_mlp(py::module_& m);
void bind_attention(py::module_& m);
void bind_rowwise(py::module_& m);
void bind_json(py::module_& m);
void bind_gemm_compose(py::module_& m);
void bind_attention_compose(py::module_& m);
void bind_lowering(py::module_& m);
void bind_verify(py::module_& m);
void bind_encoder_block(py::module_& m);

}  // namespace tarn::python
