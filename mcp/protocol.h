#pragma once

#include "core/record.h"

#include <string>

namespace korvel::mcp {

using Json = DiagnosisResponse; // ordered, and written by core's serializer

// JSON-RPC 2.0 and MCP error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;

// A request that ends in a JSON-RPC error answer.
struct RpcError {
    int code;
    std::string message;
    Json data = nullptr;
};

} // namespace korvel::mcp
