#!/usr/bin/env bash
# A three-site demonstration of the viewer on this machine: two Firebird
# servers of the demonstration's own on 127.0.0.1 (free ports, temporary
# folders; the machine's Firebird is not touched), three station databases
# with a simulated year of records and a read-only user for the viewer, the
# three sites in the viewer's site list as that user, the third site's
# server stopped (a site that cannot be reached), then TalvikReport; the
# servers stop when the viewer closes.
#
#   bash scripts/viewer-demo.sh                  # on this display
#   bash scripts/viewer-demo.sh --screenshots DIR
#       on a private X server (Xvfb) with settings of its own: builds the
#       year by month over all sites, side by side, and leaves the pictures
#       of the box naming the stopped site, the chart and the table in DIR.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
shots=""
if [ "${1:-}" = "--screenshots" ]; then
  shots=$(realpath -m "${2:?a folder for the pictures}")
  mkdir -p "$shots"
fi
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
if [ -z "$shots" ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the viewer needs one to be seen (or use --screenshots DIR)." >&2
  exit 1
fi
fbserver="$root/scripts/firebird-test-server.sh"
eval "$(bash "$fbserver" start)"
far=$(bash "$fbserver" setup | tail -1)
trap 'bash "$fbserver" stop "$TALVIK_TEST_FB_ROOT"; bash "$fbserver" stop "$far"' EXIT
bash "$fbserver" run "$far"
bin="$root/build/bin"
export ISC_USER=SYSDBA

# The viewers' account: a user that can read the reports and change nothing.
viewer_user=TALVIK_VIEWER
viewer_pw="$TALVIK_TEST_FB_ROOT/viewer.password"
(umask 077; head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$viewer_pw")

make_site() {  # server root, name, devices...
  local r=$1 db="$1/talvik-demo-$2.gdb" host="127.0.0.1/$(cat "$1/port")"
  shift 2
  test -e "$db" && return
  ISC_PASSWORD=$(cat "$r/sysdba.password")
  export ISC_PASSWORD
  "$bin/talvik-dbinit" "$host:$db" --password-file "$r/sysdba.password" \
    --viewer-user "$viewer_user" --viewer-password-file "$viewer_pw" >/dev/null
  local sql="" n=1
  for name in "$@"; do
    sql+="EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, '$name', $n, 1, 1, NULL);"$'\n'
    n=$((n + 1))
  done
  isql-fb -q -ch UTF8 "$host:$db" <<SQL
$sql
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE D INTEGER; DECLARE DAY_ DATE; DECLARE S INTEGER; DECLARE C INTEGER;
BEGIN
  DAY_ = CURRENT_DATE - 365;
  WHILE (DAY_ <= CURRENT_DATE) DO BEGIN
    D = 1;
    WHILE (D <= $#) DO BEGIN
      S = 48;
      WHILE (S < 126) DO BEGIN
        C = 2 + MOD(D * 13 + S * 7 + EXTRACT(YEARDAY FROM DAY_) * 3, 9) + IIF(S BETWEEN 72 AND 84, 6, 0);
        INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (:D, :DAY_, DATEADD(:S * 10 MINUTE TO TIME '00:00'), :C, :C - 1);
        S = S + 1;
      END
      D = D + 1;
    END
    DAY_ = DAY_ + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL
}
make_site "$TALVIK_TEST_FB_ROOT" north "Главный вход" "Вход из паркинга" "Служебный вход"
make_site "$TALVIK_TEST_FB_ROOT" south "Центральный вход" "Южный вход"
make_site "$far" east "Восточный вход"
bash "$fbserver" halt "$far"  # the third site's server is away

# The viewer's site list as the read-only user, its password stored scrambled
# as the viewer stores it.
python3 - "$(cat "$viewer_pw")" "$viewer_user" "$TALVIK_TEST_FB_ROOT" "$far" > "$root/build/viewer-demo.reg" <<'PY'
import sys
password, user, near, far = sys.argv[1:5]
key = b"k7rw2pe"
scrambled = bytes((b + key[(i + 1) % len(key)]) % 256 for i, b in enumerate(password.encode("cp1251")))
hexed = ",".join("%02x" % b for b in scrambled + b"\0")
port = lambda r: open(r + "/port").read().strip()
sites = [("Северный корпус", near, "north"), ("Южный корпус", near, "south"), ("Восточный корпус", far, "east")]
print("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\TalvikReport\\Objects]\n\"Count\"=dword:%08x\n" % len(sites))
for n, (name, r, db) in enumerate(sites, 1):
    print("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\TalvikReport\\Objects\\Object%d]" % n)
    print("\"Descroption\"=\"%s\"\n\"Host\"=\"127.0.0.1/%s\"" % (name, port(r)))
    print("\"DBPath\"=\"%s/talvik-demo-%s.gdb\"\n\"Pass\"=hex(1):%s" % (r, db, hexed))
    print("\"User\"=\"%s\"\n\"ConnectTimeout\"=dword:00000005\n" % user)
PY

if [ -z "$shots" ]; then
  "$bin/talvik-reg" import "$root/build/viewer-demo.reg" >/dev/null
  "$bin/TalvikReport"
  exit 0
fi

# The screenshots: settings of their own, a private X server, the clicks of a person.
XDG_CONFIG_HOME=$(mktemp -d)
export XDG_CONFIG_HOME
trap 'bash "$fbserver" stop "$TALVIK_TEST_FB_ROOT"; bash "$fbserver" stop "$far"; rm -rf "$XDG_CONFIG_HOME"' EXIT
"$bin/talvik-reg" import "$root/build/viewer-demo.reg" >/dev/null
export TALVIK_DEMO_BIN="$bin" TALVIK_DEMO_SHOTS="$shots"
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$root/scripts/viewer-screens.sh"
echo "Pictures in $shots: viewer-demo-unreached.png, viewer-demo-chart.png, viewer-demo-table.png"
