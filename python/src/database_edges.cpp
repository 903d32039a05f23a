// `VectorDatabase` graph-edge methods, with the direction and edge
// conversions between Python and the store.
#include "python/src/database_edges.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_call.h"

namespace quorvex::python {

namespace {

using graph::EdgeDirection;

// Applied only when the caller leaves `max_depth` out; an explicit None goes through the integer
// conversion instead. With these values `traverse("a")` asks for depth 1 and `has_path("a", "b")`
// for depth 10.
constexpr std::uint64_t DEFAULT_TRAVERSE_DEPTH = 1;
constexpr std::uint64_t DEFAULT_PATH_DEPTH = 10;

// Returns a new reference, or null with the Python error set. The "replace" handler turns bytes
// that are not valid UTF-8 into U+FFFD, so one malformed id or type does not make a whole result
// fail.
PyObject* str_from(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool string_arg(PyObject* o, const char* name, std::string& out) {
  return to_string(o, out) || argument_error(name);
}

// None or absent: no filter; a `str` (the empty one too) filters by type.
bool optional_type_arg(PyObject* o, std::optional<std::string>& out) {
  if (is_none(o)) return true;
  // `out` must be engaged before the conversion can write into it. After a failed conversion it
  // stays engaged, so its content counts only when this returns true.
  out.emplace();
  return string_arg(o, "edge_type", *out);
}

// The direction's text; converted to `EdgeDirection` by `parse_direction`
// once every argument is converted.
bool direction_arg(PyObject* o, const char* fallback, std::string& out) {
  // Only an absent argument takes the fallback. An explicit None goes to the string conversion,
  // unlike `edge_type`, where None means no filter.
  if (o == nullptr) {
    out = fallback;
    return true;
  }
  return string_arg(o, "direction", out);
}

// The match is exact and case-sensitive: "both" is accepted, "Both" raises ValueError. On failure
// `out` keeps its old value.
bool parse_direction(const std::string& text, EdgeDirection& out) {
  if (text == "outgoing") {
    out = EdgeDirection::Outgoing;
  } else if (text == "incoming") {
    out = EdgeDirection::Incoming;
  } else if (text == "both") {
    out = EdgeDirection::Both;
  } else {
    PyErr_Format(PyExc_ValueError, "Invalid direction '%s'. Expected 'outgoing', 'incoming', or 'both'.",
                 text.c_str());
    return false;
  }
  return true;
}

bool depth_arg(PyObject* o, std::uint64_t fallback, std::uint64_t& out) {
  out = fallback;
  if (o == nullptr) return true;
  return to_u64(o, out) || argument_error("max_depth");
}

// An exact float as it is; anything else through the float protocol. No
// range or finiteness check.
bool weight_value(PyObject* o, float& out) {
  double value = 0;
  if (PyFloat_CheckExact(o)) {
    value = PyFloat_AS_DOUBLE(o);
  } else if (!to_f64(o, value)) {
    return false;
  }
  // Reached only after a successful conversion, so a failure leaves the caller's value in `out`
  // untouched.
  out = narrow_f32(value);
  return true;
}

// The filter is built from a view of `type`, so the optional must stay alive during the store
// call. Callers keep it in a local of the method, which still exists while the read lambda runs.
graph::TypeFilter filter_of(const std::optional<std::string>& type) {
  if (!type.has_value()) return std::nullopt;
  return std::string_view(*type);
}

// Returns a new reference, or null with the error set. All values are created first and checked
// together. Each `Ref` drops its own reference on the way out, which is right because
// `PyDict_SetItemString` takes a reference of its own instead of stealing one.
PyObject* edge_to_dict(const graph::Edge& edge) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref from(str_from(edge.from_id));
  Ref to(str_from(edge.to_id));
  Ref type(str_from(edge.edge_type));
  // Widening to double is exact but shows the float's rounding: a stored 0.1f reads in Python as
  // 0.10000000149011612.
  Ref weight(PyFloat_FromDouble(static_cast<double>(edge.weight)));
  // The "metadata" key is present either way; an edge without metadata gets None. `Py_NewRef` is
  // needed since the `Ref` gives up a reference when it goes.
  Ref metadata(edge.metadata.has_value() ? json_to_pyobject(*edge.metadata) : Py_NewRef(Py_None));
  if (!from || !to || !type || !weight || !metadata || PyDict_SetItemString(dict.get(), "from_id", from.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "to_id", to.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "edge_type", type.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "weight", weight.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "metadata", metadata.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// `PyList_New` leaves the slots null until `PyList_SET_ITEM` fills them and takes over each
// reference. If an edge fails midway, dropping the half-filled list frees the dictionaries already
// in it and skips the null slots.
PyObject* edges_to_list(const std::vector<graph::Edge>& edges) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    PyObject* dict = edge_to_dict(edges[i]);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return list.release();
}

PyObject* strings_to_list(const std::vector<std::string>& strings) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    PyObject* text = str_from(strings[i]);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

PyObject* hits_to_list(const std::vector<graph::TraversalHit>& hits) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    Ref dict(PyDict_New());
    Ref id(str_from(hits[i].id));
    Ref depth(PyLong_FromSize_t(hits[i].depth));
    Ref edge(edge_to_dict(hits[i].edge));
    if (!dict || !id || !depth || !edge || PyDict_SetItemString(dict.get(), "id", id.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "depth", depth.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "edge", edge.get()) < 0) {
      return nullptr;
    }
    // `release` hands the dictionary's reference to the list; with `get`, both the list and the
    // `Ref` would drop the same reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

// Looks `key` up in an edge dictionary: the value (borrowed), or null with
// ValueError "Edge dict missing '<key>'" when absent.
PyObject* required_key(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  // An error that is already pending is left in place and not overwritten by the missing-key
  // message.
  if (value == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "Edge dict missing '%s'", key);
  return value;
}

// Reads one edge for `add_edges`. The three strings are required and tried in the order from_id,
// to_id, edge_type, so a dictionary lacking all of them is reported as missing 'from_id'. Keys
// other than the five read here are ignored. On failure `out` may be partly filled, and the caller
// discards it.
bool edge_from_dict(PyObject* dict, graph::Edge& out) {
  // Holding each value keeps it alive while later conversions run Python
  // code that could change the dictionary.
  for (const auto& [key, target] : {std::pair{"from_id", &out.from_id}, std::pair{"to_id", &out.to_id},
                                    std::pair{"edge_type", &out.edge_type}}) {
    Ref value = Ref::borrow(required_key(dict, key));
    if (!value || !to_string(value.get(), *target)) return false;
  }
  Ref weight = Ref::borrow(PyDict_GetItemString(dict, "weight"));
  // Set before the weight is converted, so that an edge without a "weight" key gets 1.0, the same
  // default as in `add_edge`.
  out.weight = 1.0f;
  if (weight && !weight_value(weight.get(), out.weight)) return false;
  Ref metadata = Ref::borrow(PyDict_GetItemString(dict, "metadata"));
  // An absent key leaves `out.metadata` as it was. A key that is present but None still goes
  // through the JSON conversion, whereas `add_edge` treats None as no metadata.
  if (metadata) {
    Json value;
    if (!pyobject_to_json(metadata.get(), value)) return false;
    out.metadata = std::move(value);
  }
  return true;
}

// The elements of `edges` checked to be dicts first (a `str` or anything
// that is not a sequence is refused), then converted in order. A list is
// read from a tuple of its elements: converting a weight or metadata runs
// the caller's code, which may shrink or refill the list meanwhile, and
// the tuple keeps every element the check passed alive and in place.
bool edges_arg(PyObject* o, std::vector<graph::Edge>& out) {
  // Checked first because a `str` is itself a sequence, so `PySequence_Fast` would accept it and
  // split it into characters.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return argument_error("edges");
  }
  if (PyList_Check(o)) {
    Ref snapshot(PyList_AsTuple(o));
    // The recursion goes one level only, since the tuple is not a list; `snapshot` holds it until
    // the inner call has finished.
    return snapshot && edges_arg(snapshot.get(), out);
  }
  // `PySequence_Fast` returns an exact tuple as it is and copies other iterables into a new list
  // owned by `items`. The empty message does not matter: the branch below raises one that names
  // the type.
  Ref items(PySequence_Fast(o, ""));
  if (!items) {
    if (!discard_conversion_error()) return false;
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(o).c_str());
    return argument_error("edges");
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  // This pass runs before any value is converted, so in a list of one good dictionary followed by
  // 3, the 3 is refused before the dictionary is read.
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!expect_dict(PySequence_Fast_GET_ITEM(items.get(), i))) return argument_error("edges");
  }
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    graph::Edge edge;
    if (!edge_from_dict(PySequence_Fast_GET_ITEM(items.get(), i), edge)) return false;
    out.push_back(std::move(edge));
  }
  return true;
}

// The (from_id, to_id, edge_type) arguments of remove_edge and get_edge.
struct EdgeKeyArgs {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

bool key_args(const char* function, PyObject* args, PyObject* kwargs, EdgeKeyArgs& out) {
  static constexpr std::array<const char*, 3> NAMES = {"from_id", "to_id", "edge_type"};
  // The slots start as null, which is how converters elsewhere recognise an optional argument that
  // was not passed; here all three are required.
  std::array<PyObject*, 3> a{};
  if (!bind_arguments({function, NAMES, 3, 3}, args, kwargs, a)) return false;
  return string_arg(a[0], "from_id", out.from_id) && string_arg(a[1], "to_id", out.to_id) &&
         string_arg(a[2], "edge_type", out.edge_type);
}

// (id, direction, edge_type) of get_edges, neighbors and node_degree.
struct NodeQuery {
  std::string id;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::optional<std::string> edge_type;
};

// `default_direction` lets each method choose its own default: `get_edges` and `node_degree` pass
// "both", `neighbors` passes "outgoing".
bool node_query_args(const char* function, const char* default_direction, PyObject* args, PyObject* kwargs,
                     NodeQuery& out) {
  static constexpr std::array<const char*, 3> NAMES = {"id", "direction", "edge_type"};
  std::array<PyObject*, 3> a{};
  if (!bind_arguments({function, NAMES, 1, 3}, args, kwargs, a)) return false;
  std::string direction;
  // Because `parse_direction` comes last, a wrong type in a later argument is reported ahead of a
  // bad direction word: ("a", "up", 5) fails on `edge_type`, not on "up".
  return string_arg(a[0], "id", out.id) && direction_arg(a[1], default_direction, direction) &&
         optional_type_arg(a[2], out.edge_type) && parse_direction(direction, out.direction);
}

// (start_id, direction, max_depth, edge_type) of traverse and traverse_edges.
struct WalkQuery {
  std::string start_id;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::uint64_t max_depth = 0;
  std::optional<std::string> edge_type;
};

// Only `start_id` is required: `traverse("a", "both")` gives direction Both, depth 1 and no type
// filter.
bool walk_args(const char* function, PyObject* args, PyObject* kwargs, WalkQuery& out) {
  static constexpr std::array<const char*, 4> NAMES = {"start_id", "direction", "max_depth", "edge_type"};
  std::array<PyObject*, 4> a{};
  if (!bind_arguments({function, NAMES, 1, 4}, args, kwargs, a)) return false;
  std::string direction;
  return string_arg(a[0], "start_id", out.start_id) && direction_arg(a[1], "outgoing", direction) &&
         depth_arg(a[2], DEFAULT_TRAVERSE_DEPTH, out.max_depth) && optional_type_arg(a[3], out.edge_type) &&
         parse_direction(direction, out.direction);
}

// (from_id, to_id, direction, max_depth, edge_type) of has_path and
// shortest_path.
struct PathQuery {
  std::string from_id;
  std::string to_id;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::uint64_t max_depth = 0;
  std::optional<std::string> edge_type;
};

// The two ids are required. With only those given, the query is outgoing with `max_depth` 10 and
// no type filter.
bool path_args(const char* function, PyObject* args, PyObject* kwargs, PathQuery& out) {
  static constexpr std::array<const char*, 5> NAMES = {"from_id", "to_id", "direction", "max_depth", "edge_type"};
  std::array<PyObject*, 5> a{};
  if (!bind_arguments({function, NAMES, 2, 5}, args, kwargs, a)) return false;
  std::string direction;
  return string_arg(a[0], "from_id", out.from_id) && string_arg(a[1], "to_id", out.to_id) &&
         direction_arg(a[2], "outgoing", direction) && depth_arg(a[3], DEFAULT_PATH_DEPTH, out.max_depth) &&
         optional_type_arg(a[4], out.edge_type) && parse_direction(direction, out.direction);
}

// Runs `read` on the store under the shared database lock, then turns its
// answer into a Python object with `convert` once the lock is released:
// making Python objects may run finalizers that call back into the database.
template <class F, class C>
PyObject* with_shared_store(PyObject* self, F&& read, C&& convert) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // `answer` has two layers: it is false when the call failed, and otherwise holds what `read`
    // returned. A lookup that found nothing is thus a success whose value is an empty optional,
    // and `convert` decides how to show it.
    const auto answer = with_store(self, Borrow::Shared, READ, std::forward<F>(read));
    if (!answer) return nullptr;
    return std::forward<C>(convert)(*answer);
  });
}

}  // namespace

PyObject* database_add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 5> NAMES = {"from_id", "to_id", "edge_type", "weight", "metadata"};
    std::array<PyObject*, 5> a{};
    if (!bind_arguments({"add_edge", NAMES, 3, 5}, args, kwargs, a)) return nullptr;
    // Binding errors come first, then a failure of `StoreCall`, then conversion errors. Creating
    // `call` does not yet lock the store; that happens in `run`. The database lock is not
    // re-entrant, so converting under it could deadlock if the caller's Python code used the same
    // database.
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    EdgeKeyArgs key;
    if (!string_arg(a[0], "from_id", key.from_id) || !string_arg(a[1], "to_id", key.to_id) ||
        !string_arg(a[2], "edge_type", key.edge_type)) {
      return nullptr;
    }
    float weight = 1.0f;
    // Absent means 1.0, while an explicit None is handed to `weight_value`. The comma expression
    // calls `argument_error` for its effect on the error and then returns null, since the lambda
    // must return a pointer and not a bool.
    if (a[3] != nullptr && !weight_value(a[3], weight)) return argument_error("weight"), nullptr;
    std::optional<Json> metadata;
    if (!is_none(a[4])) {
      metadata.emplace();
      if (!pyobject_to_json(a[4], *metadata)) return nullptr;
    }
    const auto added = call.run(WRITE, [&](store::VectorStore& store) {
      return store.add_edge(key.from_id, key.to_id, key.edge_type, weight, metadata);
    });
    if (!added) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_add_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr std::array<const char*, 1> NAMES = {"edges"};
    std::array<PyObject*, 1> a{};
    if (!bind_arguments({"add_edges", NAMES, 1, 1}, args, kwargs, a)) return nullptr;
    StoreCall call(self, Borrow::Shared);
    if (!call) return nullptr;
    std::vector<graph::Edge> edges;
    // The whole batch is converted before the store is touched, so one bad dictionary means that
    // nothing from it is written.
    if (!edges_arg(a[0], edges)) return nullptr;
    // The vector is moved into the store call and must not be used afterwards; the count returned
    // to Python comes from the store's answer, not from `edges`.
    const auto added =
        call.run(WRITE, [&](store::VectorStore& store) { return store.add_edges(std::move(edges)); });
    if (!added) return nullptr;
    return PyLong_FromSize_t(*added);
  });
}

PyObject* database_remove_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    EdgeKeyArgs key;
    if (!key_args("remove_edge", args, kwargs, key)) return nullptr;
    const auto removed = with_store(self, Borrow::Shared, WRITE, [&](store::VectorStore& store) {
      return store.remove_edge(key.from_id, key.to_id, key.edge_type);
    });
    // `!removed` means the call itself failed; `*removed` is the store's yes or no. Testing
    // `removed` alone would report True for each call that did not fail.
    if (!removed) return nullptr;
    return PyBool_FromLong(*removed ? 1 : 0);
  });
}

PyObject* database_get_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  EdgeKeyArgs key;
  // Argument conversion sits in its own `guarded` because it runs before `with_shared_store` opens
  // one. `key` is declared outside both, so the strings the read lambda captures by reference are
  // still there when it runs.
  if (!guarded<bool>(false, [&] { return key_args("get_edge", args, kwargs, key); })) return nullptr;
  return with_shared_store(
      self, [&](const store::VectorStore& store) { return store.get_edge(key.from_id, key.to_id, key.edge_type); },
      [](const std::optional<graph::Edge>& edge) -> PyObject* {
        // An edge that is not found gives None, not an exception.
        if (!edge.has_value()) Py_RETURN_NONE;
        return edge_to_dict(*edge);
      });
}

PyObject* database_get_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  NodeQuery q;
  if (!guarded<bool>(false, [&] { return node_query_args("get_edges", "both", args, kwargs, q); })) return nullptr;
  return with_shared_store(
      self, [&](const store::VectorStore& store) { return store.get_edges(q.id, q.direction, filter_of(q.edge_type)); },
      edges_to_list);
}

PyObject* database_neighbors(PyObject* self, PyObject* args, PyObject* kwargs) {
  NodeQuery q;
  if (!guarded<bool>(false, [&] { return node_query_args("neighbors", "outgoing", args, kwargs, q); })) {
    return nullptr;
  }
  return with_shared_store(
      self, [&](const store::VectorStore& store) { return store.neighbors(q.id, q.direction, filter_of(q.edge_type)); },
      strings_to_list);
}

PyObject* database_node_degree(PyObject* self, PyObject* args, PyObject* kwargs) {
  NodeQuery q;
  if (!guarded<bool>(false, [&] { return node_query_args("node_degree", "both", args, kwargs, q); })) {
    return nullptr;
  }
  // `PyLong_FromSize_t` serves directly as the `convert` step, and its null on failure passes
  // straight through.
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) { return store.node_degree(q.id, q.direction, filter_of(q.edge_type)); },
      PyLong_FromSize_t);
}

PyObject* database_traverse(PyObject* self, PyObject* args, PyObject* kwargs) {
  WalkQuery q;
  if (!guarded<bool>(false, [&] { return walk_args("traverse", args, kwargs, q); })) return nullptr;
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) {
        return store.traverse(q.start_id, q.direction, static_cast<std::size_t>(q.max_depth), filter_of(q.edge_type));
      },
      strings_to_list);
}

// Takes the same arguments and defaults as `traverse`, but each hit also carries the depth and
// edge that `traverse` does not return.
PyObject* database_traverse_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  WalkQuery q;
  if (!guarded<bool>(false, [&] { return walk_args("traverse_edges", args, kwargs, q); })) return nullptr;
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) {
        return store.traverse_edges(q.start_id, q.direction, static_cast<std::size_t>(q.max_depth),
                                    filter_of(q.edge_type));
      },
      hits_to_list);
}

// Starts from several ids rather than one, so it binds its arguments itself instead of using
// `node_query_args`. It has no `max_depth` parameter. The converted values are declared outside
// the lambda because the later store read uses them.
PyObject* database_expand(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::vector<std::string> ids;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::optional<std::string> edge_type;
  const bool converted = guarded<bool>(false, [&] {
    static constexpr std::array<const char*, 3> NAMES = {"ids", "direction", "edge_type"};
    std::array<PyObject*, 3> a{};
    if (!bind_arguments({"expand", NAMES, 1, 3}, args, kwargs, a)) return false;
    std::string direction_text;
    // Without the parentheses `&&` would bind tighter than `||`, and a successful `ids` conversion
    // would skip the direction and type altogether.
    return (to_string_vector(a[0], ids) || argument_error("ids")) && direction_arg(a[1], "outgoing", direction_text) &&
           optional_type_arg(a[2], edge_type) && parse_direction(direction_text, direction);
  });
  if (!converted) return nullptr;
  return with_shared_store(
      self, [&](const store::VectorStore& store) { return store.expand(ids, direction, filter_of(edge_type)); },
      strings_to_list);
}

PyObject* database_has_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  PathQuery q;
  if (!guarded<bool>(false, [&] { return path_args("has_path", args, kwargs, q); })) return nullptr;
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) {
        return store.has_path(q.from_id, q.to_id, q.direction, static_cast<std::size_t>(q.max_depth),
                              filter_of(q.edge_type));
      },
      [](bool found) { return PyBool_FromLong(found ? 1 : 0); });
}

PyObject* database_shortest_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  PathQuery q;
  if (!guarded<bool>(false, [&] { return path_args("shortest_path", args, kwargs, q); })) return nullptr;
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) {
        return store.shortest_path(q.from_id, q.to_id, q.direction, static_cast<std::size_t>(q.max_depth),
                                   filter_of(q.edge_type));
      },
      [](const std::optional<std::vector<std::string>>& path) -> PyObject* {
        // No path gives None; otherwise the ids come back as a list in the order the store gives.
        if (!path.has_value()) Py_RETURN_NONE;
        return strings_to_list(*path);
      });
}

PyObject* database_subgraph(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string id;
  std::uint64_t max_depth = DEFAULT_TRAVERSE_DEPTH;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::optional<std::string> edge_type;
  const bool converted = guarded<bool>(false, [&] {
    // max_depth before direction, unlike the traversals.
    static constexpr std::array<const char*, 4> NAMES = {"id", "max_depth", "direction", "edge_type"};
    std::array<PyObject*, 4> a{};
    if (!bind_arguments({"subgraph", NAMES, 1, 4}, args, kwargs, a)) return false;
    std::string direction_text;
    // A caller writes `subgraph("a", 2, "both")` where a traversal takes `("a", "both", 2)`; with
    // the traversal order, "both" would land in `depth_arg`.
    return string_arg(a[0], "id", id) && depth_arg(a[1], DEFAULT_TRAVERSE_DEPTH, max_depth) &&
           direction_arg(a[2], "outgoing", direction_text) && optional_type_arg(a[3], edge_type) &&
           parse_direction(direction_text, direction);
  });
  if (!converted) return nullptr;
  return with_shared_store(
      self,
      [&](const store::VectorStore& store) {
        return store.subgraph(id, static_cast<std::size_t>(max_depth), direction, filter_of(edge_type));
      },
      [](const graph::Subgraph& sub) -> PyObject* {
        Ref dict(PyDict_New());
        Ref nodes(strings_to_list(sub.node_ids));
        Ref edges(edges_to_list(sub.edges));
        // If any part failed to build, the `Ref`s free the others and null is returned, so a
        // caller never gets a dictionary with one of the two keys missing.
        if (!dict || !nodes || !edges || PyDict_SetItemString(dict.get(), "node_ids", nodes.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "edges", edges.get()) < 0) {
          return nullptr;
        }
        return dict.release();
      });
}

// There are no arguments to convert, so this and the two methods after it go straight to the
// shared read.
PyObject* database_edge_count(PyObject* self, PyObject*) {
  return with_shared_store(
      self, [](const store::VectorStore& store) { return store.edge_count(); }, PyLong_FromSize_t);
}

PyObject* database_edge_types(PyObject* self, PyObject*) {
  return with_shared_store(
      self, [](const store::VectorStore& store) { return store.edge_types(); }, strings_to_list);
}

PyObject* database_node_ids(PyObject* self, PyObject*) {
  return with_shared_store(
      self, [](const store::VectorStore& store) { return store.node_ids(); }, strings_to_list);
}

}  // namespace quorvex::python
