"""What the service unit's confinement takes away from the folders the service must see.

The service reads and writes dataset folders wherever the desktop product keeps them (homes, /srv,
/mnt, /var, /tmp, /var/tmp, shares), the token folders under /root, and the dataset gates in
/dev/shm. A setting that gives the service its own empty copy of one of those places, hides it or
makes it read-only makes the service lose data: the start-up purge deletes the Datasets row of a
folder it cannot see."""

import re

# Places dataset folders, token folders and gates may lie, all of which the service must see as
# the host has them, writable.
SHARED_PLACES = ["/tmp", "/var/tmp", "/home", "/root", "/srv", "/mnt", "/media", "/var", "/dev/shm",
                 "/opt"]

TRUE = {"1", "yes", "true", "on"}


def service_settings(text):
    """The [Service] section as a list of (name, value), in order (repeated names kept)."""
    return section_settings(text, "Service")


def section_settings(text, wanted):
    """The section [wanted] as a list of (name, value), in order (repeated names kept)."""
    settings = []
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        if section == wanted and "=" in line:
            name, value = line.split("=", 1)
            settings.append((name.strip(), value.strip()))
    return settings


def _covers(path, place):
    path = path.rstrip("/") or "/"
    return path == "/" or place == path or place.startswith(path + "/")


def hidden_places(text):
    """Every way the unit hides a shared place or takes away writing to it, as a list of
    (reason, places affected); [] when none."""
    found = []
    for name, value in service_settings(text):
        v = value.lower()
        if name in ("PrivateTmp", "DynamicUser") and v in TRUE:
            found.append(("%s=%s gives the service its own /tmp and /var/tmp" % (name, value),
                          ["/tmp", "/var/tmp"]))
        elif name == "ProtectSystem" and v == "strict":
            found.append(("ProtectSystem=strict makes every dataset folder read-only",
                          list(SHARED_PLACES)))
        elif name == "ProtectHome" and v not in ("", "no", "false", "0", "off"):
            found.append(("ProtectHome=%s hides or freezes /home and /root" % value,
                          ["/home", "/root"]))
        elif name in ("RootDirectory", "RootImage") and value:
            found.append(("%s=%s gives the service another file system" % (name, value),
                          list(SHARED_PLACES)))
        elif name in ("InaccessiblePaths", "TemporaryFileSystem", "ReadOnlyPaths"):
            for path in value.split():
                path = re.sub(r"^[-+]+", "", path).split(":", 1)[0]
                covered = [p for p in SHARED_PLACES if _covers(path, p)]
                if covered:
                    found.append(("%s=%s takes away %s" % (name, path, " ".join(covered)),
                                  covered))
    return found


def hides(text, place):
    """Whether the unit hides `place` (one of SHARED_PLACES) or takes away writing to it."""
    return any(place in places for _, places in hidden_places(text))


def start_order_problems(text):
    """Why the service may start before every place of dataset folders is there, as a list of
    reasons; [] when none. A share holding dataset folders is mounted by remote-fs.target, which
    only orders itself after the network: a service started before it finds the folders missing,
    and the start-up purge deletes their Datasets rows."""
    after = set()
    for name, value in section_settings(text, "Unit"):
        if name == "After":
            after.update(value.split())
    if "remote-fs.target" not in after:
        return ["no After=remote-fs.target: the service may start before the shares holding "
                "dataset folders are mounted"]
    return []


# File descriptors the service holds: about this many per dataset (its gate and the connections it
# keeps open to the cloud service; its two journals during a replay), and this many for the rest.
DESCRIPTORS_PER_DATASET = 4
DESCRIPTORS_BESIDES = 64
# The datasets one machine's service must be able to serve at once.
DATASETS_SERVED = 10000


def descriptor_problems(text):
    """Why the unit's descriptor limit may not let the service serve DATASETS_SERVED datasets, as
    a list of reasons; [] when none. Without LimitNOFILE a service gets the manager's default soft
    limit (1024 on most systems), enough for about 240 datasets; past its limit a dataset's lock,
    gate or journal cannot be opened."""
    need = DESCRIPTORS_PER_DATASET * DATASETS_SERVED + DESCRIPTORS_BESIDES
    values = [value for name, value in service_settings(text) if name == "LimitNOFILE"]
    if not values:
        return ["no LimitNOFILE: the default soft limit of 1024 descriptors serves about 240 "
                "datasets, not %d" % DATASETS_SERVED]
    soft = values[-1].split(":", 1)[0].strip().lower()
    if soft == "infinity":
        return []
    if not soft.isdigit() or int(soft) < need:
        return ["LimitNOFILE=%s: %d datasets need %d descriptors" % (values[-1], DATASETS_SERVED,
                                                                       need)]
    return []
