// nexorum_semantic_agent.__main__: `python -m nexorum_semantic_agent` serves
// the tool server with the MCP framework's default transport.
#include "runtime/runtime.hpp"

NSA_MODULE(main, "__main__") {
    namespace py = pybind11;
    g["mcp"] = nsa::import_from("nexorum_semantic_agent.cortex_analyst_mcp", "mcp");
    g["main"] = nsa::function(g, {"main", {}, py::none()}, [](nsa::Args &a) -> py::object {
        auto &g = a.g;
        g["mcp"].attr("run")();
        return py::none();
    });
    if (py::str(g["__name__"]).equal(py::str("__main__"))) g["main"]();
}
