#include "core/json_reader.h"

#include "core/errors.h"

#include <unordered_map>
#include <vector>

namespace korvel {

namespace {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// Builds the document from the reader's events. Unlike the library's own builder it finds
// repeated member names through a hash index (ordered_map searches linearly, which makes a
// large object quadratic) and it stops at MAX_JSON_DEPTH.
class Builder : public nlohmann::json_sax<Json> {
public:
    Json root;
    std::string failure;

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool v) override { return place(Json(v)); }
    bool number_integer(number_integer_t v) override { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
    bool string(string_t& v) override { return place(Json(std::move(v))); }
    bool binary(binary_t& v) override { return place(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        _frames.back().key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        failure = e.what();
        return false;
    }

private:
    struct Frame {
        Json* value;
        std::string key;                                    // objects: the pending member name
        std::unordered_map<std::string, std::size_t> index; // objects: name -> position
    };

    Json* put(Json&& v) {
        if (_frames.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = _frames.back();
        if (f.value->is_array()) {
            f.value->get_ref<Json::array_t&>().push_back(std::move(v));
            return &f.value->get_ref<Json::array_t&>().back();
        }
        auto& members = static_cast<Object::Container&>(f.value->get_ref<Object&>());
        const auto [it, inserted] = f.index.try_emplace(f.key, members.size());
        if (!inserted) {
            // First place, last value.
            members[it->second].second = std::move(v);
            return &members[it->second].second;
        }
        members.emplace_back(std::move(f.key), std::move(v));
        return &members.back().second;
    }

    bool place(Json&& v) {
        put(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        if (_frames.size() >= MAX_JSON_DEPTH) {
            failure = "JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
            return false;
        }
        Json* slot = put(std::move(container));
        _frames.push_back(Frame{slot, {}, {}});
        return true;
    }

    bool close() {
        _frames.pop_back();
        return true;
    }

    std::vector<Frame> _frames;
};

} // namespace

nlohmann::ordered_json parse_json_body(const std::string& body) {
    if (body.size() > MAX_JSON_BYTES)
        throw Error("JSON text larger than " + std::to_string(MAX_JSON_BYTES / (1024 * 1024)) +
                    " MiB");
    Builder builder;
    if (!Json::sax_parse(body, &builder))
        throw Error(builder.failure.empty() ? std::string("the body is not valid JSON")
                                            : builder.failure);
    return std::move(builder.root);
}

} // namespace korvel
