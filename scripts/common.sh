# Shell functions shared by the scripts in this folder; source it.

# An interpreter for version $1: python3.X on PATH, else the newest pyenv build.
find_python() {
    local v=$1 candidate
    for candidate in "$(command -v "python$v" 2>/dev/null)" \
        $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V -r); do
        [ -n "$candidate" ] && "$candidate" -c 'import sys, venv' >/dev/null 2>&1 && { echo "$candidate"; return 0; }
    done
    return 1
}

# The tested-versions files for Python $2 below repository $1 that are
# missing, space-separated (empty when both are there).
missing_constraints() {
    local root=$1 v=$2 file missing=()
    for file in "constraints/py$v.txt" "constraints/py$v-build.txt"; do
        [ -f "$root/$file" ] || missing+=("$file")
    done
    echo "${missing[*]}"
}

# pinned_install ROOT VERSION PYTHON PIP-ARGS...: installs with venv python
# PYTHON at the tested versions for Python VERSION. The pinned pip comes
# first: the venv's own pip differs per interpreter (23.x, 24.x), and pip 26
# keeps PIP_CONSTRAINT out of build environments and pins them with
# PIP_BUILD_CONSTRAINT instead.
pinned_install() {
    local root=$1 v=$2 python=$3
    local runtime="$root/constraints/py$v.txt" build="$root/constraints/py$v-build.txt"
    shift 3
    "$python" -m pip install -q --disable-pip-version-check -c "$runtime" pip || return 1
    PIP_CONSTRAINT="$runtime" PIP_BUILD_CONSTRAINT="$build" \
        "$python" -m pip install -q --disable-pip-version-check "$@"
}
