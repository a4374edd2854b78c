#pragma once

// The permission authority: which of the shell's built-in bridge operations a page may call.
//
// Built-in operations are named "plugin:<module>|<operation>" ("plugin:event|emit"). Each module
// of the shell has a manifest of named permissions ("allow-emit", "deny-emit") and a default set;
// a capability names windows and permissions, and resolving capabilities against the manifests
// gives one grant per allowed operation. The program's own commands are not built-in operations:
// the authority never filters them (the shell accepts them only from the app origin).

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.h"

namespace shell {

struct Permission {
    std::string name; // "allow-emit"
    std::vector<std::string> allow; // operation names within the module ("emit")
    std::vector<std::string> deny;
};

struct Manifest {
    std::string key; // "core:event", "dialog"
    std::string module; // the operation prefix: "event", "dialog"
    std::vector<Permission> permissions;
    // Permission references: a name of this manifest ("allow-emit") or a full reference into
    // another one ("core:event:default").
    std::vector<std::string> default_set;
};

// Grants always apply to the app origin only; a page of any other origin gets none.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows; // exact labels, no wildcard
    std::vector<std::string> permissions; // "core:event:default", "core:window:allow-is-visible"
};

struct Grant {
    std::string operation; // "plugin:event|emit"
    std::set<std::string> windows; // exact labels
    std::set<std::string> webviews; // always empty: grants are by window
};

class Authority {
public:
    Authority() = default;

    // Fails with the text of the first reference that names no manifest or permission.
    static Result<Authority> resolve(
        const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities);

    // Whether a page of `window_label` may call `operation`; `app_origin` says whether the page
    // belongs to the app origin.
    bool allows(std::string_view operation, std::string_view window_label, bool app_origin) const;

    const std::map<std::string, Grant, std::less<>>& grants() const { return m_grants; }
    const std::vector<Manifest>& manifests() const { return m_manifests; }

private:
    std::vector<Manifest> m_manifests;
    std::map<std::string, Grant, std::less<>> m_grants;
};

// The shell's own catalogue: the fourteen manifests "core", "core:app", "core:event",
// "core:image", "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
// "core:window", "dialog", "global-shortcut", "notification", "updater".
std::vector<Manifest> standard_manifests();

}
