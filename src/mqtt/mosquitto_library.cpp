// libmosquitto, loaded on its first use rather than at every start: it brings libssl and libcrypto
// along, and loading the three costs more than most commands' whole run. Only pub and sub need it.

#include <dlfcn.h>
#include <mosquitto.h>
#include <string>
#include <unistd.h>

namespace {

// The library's ABI name, as the dynamic loader would have looked it up.
constexpr const char* LIBRARY_NAME = "libmosquitto.so.1";

// Fails as the dynamic loader fails when a program's library is missing.
[[noreturn]] void fail_to_load(const char* reason) {
    // The message is joined first so that it goes out in one write, and _exit then ends the
    // process without running static destructors or atexit handlers.
    const std::string text = std::string("zarvoctl: error while loading shared libraries: ") + reason + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(127);
}

// The static is initialised once, on the first call, even when several threads arrive together.
// The handle is never closed, so the pointers taken from it stay valid until the process ends.
void* library() {
    static void* const handle = [] {
        // RTLD_LAZY leaves functions to be bound when first called, and RTLD_LOCAL keeps the
        // library's symbols from resolving references in objects loaded later.
        void* opened = ::dlopen(LIBRARY_NAME, RTLD_LAZY | RTLD_LOCAL);
        if (!opened) fail_to_load(::dlerror());
        return opened;
    }();
    return handle;
}

template <class Function>
Function* resolve(const char* name) {
    // The lookup goes through the library's own handle: a search of the global scope could find
    // the forwarder of the same name below, which would then call itself.
    void* symbol = ::dlsym(library(), name);
    // fail_to_load does not return, so the temporary string outlives its use and a null pointer
    // never reaches the cast.
    if (!symbol) fail_to_load((std::string(LIBRARY_NAME) + ": undefined symbol: " + name).c_str());
    return reinterpret_cast<Function*>(symbol);
}

}  // namespace

// Defines a function under the library's own name, so callers use mosquitto.h unchanged. The first
// call looks the symbol up and keeps it in a static; later calls go straight through it. The
// parameters must match the header's declaration, which gives the pointer its type and the
// definition its C linkage. Returning a void call is legal, so one macro serves void functions
// too.
#define ZARVO_FORWARD(result, name, params, args)                        \
    result name params {                                                 \
        static auto* const real = resolve<decltype(name)>(#name);        \
        return real args;                                                \
    }

// Parameters and arguments stand in parentheses so that their commas do not split the macro's
// arguments; here the call becomes real ().
ZARVO_FORWARD(int, mosquitto_lib_init, (void), ())
ZARVO_FORWARD(int, mosquitto_lib_cleanup, (void), ())
ZARVO_FORWARD(mosquitto*, mosquitto_new, (const char* id, bool clean_session, void* obj), (id, clean_session, obj))
ZARVO_FORWARD(void, mosquitto_destroy, (mosquitto * mosq), (mosq))
ZARVO_FORWARD(int, mosquitto_int_option, (mosquitto * mosq, enum mosq_opt_t option, int value), (mosq, option, value))
ZARVO_FORWARD(int, mosquitto_username_pw_set, (mosquitto * mosq, const char* username, const char* password),
              (mosq, username, password))
ZARVO_FORWARD(int, mosquitto_connect_async, (mosquitto * mosq, const char* host, int port, int keepalive),
              (mosq, host, port, keepalive))
ZARVO_FORWARD(int, mosquitto_disconnect, (mosquitto * mosq), (mosq))
ZARVO_FORWARD(int, mosquitto_publish,
              (mosquitto * mosq, int* mid, const char* topic, int payloadlen, const void* payload, int qos,
               bool retain),
              (mosq, mid, topic, payloadlen, payload, qos, retain))
ZARVO_FORWARD(int, mosquitto_subscribe, (mosquitto * mosq, int* mid, const char* sub, int qos), (mosq, mid, sub, qos))
ZARVO_FORWARD(int, mosquitto_loop, (mosquitto * mosq, int timeout, int max_packets), (mosq, timeout, max_packets))
ZARVO_FORWARD(int, mosquitto_sub_topic_check, (const char* sub), (sub))
ZARVO_FORWARD(const char*, mosquitto_strerror, (int mosq_errno), (mosq_errno))
ZARVO_FORWARD(void, mosquitto_connect_callback_set, (mosquitto * mosq, void (*on_connect)(mosquitto*, void*, int)),
              (mosq, on_connect))
ZARVO_FORWARD(void, mosquitto_disconnect_callback_set,
              (mosquitto * mosq, void (*on_disconnect)(mosquitto*, void*, int)), (mosq, on_disconnect))
ZARVO_FORWARD(void, mosquitto_publish_callback_set, (mosquitto * mosq, void (*on_publish)(mosquitto*, void*, int)),
              (mosq, on_publish))
ZARVO_FORWARD(void, mosquitto_subscribe_callback_set,
              (mosquitto * mosq, void (*on_subscribe)(mosquitto*, void*, int, int, const int*)), (mosq, on_subscribe))
ZARVO_FORWARD(void, mosquitto_message_callback_set,
              (mosquitto * mosq, void (*on_message)(mosquitto*, void*, const mosquitto_message*)), (mosq, on_message))
