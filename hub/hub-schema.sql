/* The chain's hub: every station's counts, day totals, devices and link
   events in one PostgreSQL 15 database, schema talvik. talvik-hub-init runs
   this script in one transaction as a role that may create roles; a rerun
   changes nothing, and a database of an earlier version is brought up to
   this one.

   Rights, with roles of this database's own (P: the hub's group prefix,
   talvik_<database>_ or talvik_db<oid>_, kept in talvik.hub_settings
   with the database's name):
   - Powner (no login) owns every object; the push functions run as it.
   - Psites (no login): EXECUTE on the push functions, nothing else. A site
     logs in as its own role (the hub's role prefix and its id), a member;
     the functions find the site by session_user, so a site can only ever
     write its own rows.
   - Panalyst (no login): SELECT on the tables and views and EXECUTE on the
     report functions; analyst logins are members.
   - Pwatcher (no login): what talvik-hub-watch reads and the alerts it
     keeps; the watch's login is a member.
   - PUBLIC: nothing in the schema.
   A hub made before kept these groups server-wide (talvik_owner,
   talvik_sites, talvik_analyst): this script gives it groups of its own,
   its site logins and the analysts it had join them, and the server-wide
   groups lose their rights here; so does the server-wide talvik_watcher
   of the watch's first hubs, whose members join Pwatcher. A copy of a hub
   restored into a database of another name takes groups and site login
   names of its own: the original's roles have no rights in it and no site
   can push to it until an administrator sets the site's password
   (talvik-hub-init --set-password).

   Sums: day_totals (per device and day), site_days and site_slots (per site
   and day, per site and 10 minutes) are kept exact by the push functions in
   the transaction that changes counts (talvik.add_to_totals), so a report
   over a whole chain reads a row per site and period it sums. */

SET LOCAL client_min_messages = warning;
SELECT pg_advisory_xact_lock(hashtext('talvik-hub-init'));

/* The hub's groups: the prefix it keeps for this database's name; else
   one from the name, or from the oid when the name gives no letters or
   another database has those groups. talvik.roles_change tells the rest
   of the script what to bring over: new (no hub yet), same, upgrade (a hub
   made before, with the server-wide groups) or copy (a hub restored under
   another name). */
DO $$
DECLARE
  word text := left(btrim(regexp_replace(lower(current_database()), '[^a-z0-9]+', '_', 'g'), '_'), 30);
  schema_owner name := (SELECT pg_catalog.pg_get_userbyid(nspowner) FROM pg_catalog.pg_namespace WHERE nspname = 'talvik');
  stored text;
  stored_db name;
  candidate text;
  chosen text;
  change text;
  g text;
BEGIN
  IF EXISTS (SELECT FROM pg_tables WHERE schemaname = 'talvik' AND tablename = 'schema_version') THEN
    IF (SELECT max(version) FROM talvik.schema_version) > 3 THEN
      RAISE EXCEPTION 'the hub''s schema is of a newer version than this talvik-hub-init makes';
    END IF;
  END IF;
  IF to_regclass('talvik.hub_settings') IS NOT NULL THEN
    IF EXISTS (SELECT FROM pg_catalog.pg_attribute WHERE attrelid = 'talvik.hub_settings'::regclass
                                                     AND attname = 'group_prefix' AND NOT attisdropped) THEN
      EXECUTE 'SELECT group_prefix, roles_database FROM talvik.hub_settings' INTO stored, stored_db;
    END IF;
  END IF;
  change := CASE WHEN schema_owner IS NULL THEN 'new'
                 WHEN stored_db = current_database() THEN 'same'
                 WHEN stored_db IS NOT NULL THEN 'copy'
                 ELSE 'upgrade' END;
  -- The groups the hub keeps are its own, whoever owns a restored schema.
  FOREACH candidate IN ARRAY ARRAY[CASE WHEN word <> '' THEN 'talvik_' || word || '_' END,
                                   format('talvik_db%s_', (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database()))] LOOP
    CONTINUE WHEN candidate IS NULL OR change = 'same';
    IF schema_owner = candidate || 'owner'
       OR NOT EXISTS (SELECT FROM pg_roles WHERE rolname IN (candidate || 'owner', candidate || 'sites', candidate || 'analyst',
                                                             candidate || 'watcher')) THEN
      chosen := candidate;
      EXIT;
    END IF;
  END LOOP;
  IF change = 'same' THEN
    chosen := stored;
  END IF;
  IF chosen IS NULL THEN
    RAISE EXCEPTION 'roles named for this database (%owner, %owner) belong to another database', 'talvik_' || word || '_',
                    format('talvik_db%s_', (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database()));
  END IF;
  PERFORM set_config('talvik.group_prefix', chosen, true);
  PERFORM set_config('talvik.roles_change', change, true);
  FOREACH g IN ARRAY ARRAY['owner', 'sites', 'analyst', 'watcher'] LOOP
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = chosen || g) THEN
      EXECUTE format('CREATE ROLE %I NOLOGIN', chosen || g);
    END IF;
  END LOOP;
  -- A CREATEROLE role that is no superuser makes the objects as the owner.
  IF NOT pg_has_role(current_user, chosen || 'owner', 'MEMBER') THEN
    EXECUTE format('GRANT %I TO %I', chosen || 'owner', current_user);
  END IF;
  IF schema_owner IS NOT NULL AND schema_owner <> chosen || 'owner' THEN
    -- The objects of a hub made before, or of the original a copy was made
    -- from, pass to this hub's owner (partitions and functions one by one).
    IF NOT pg_has_role(current_user, schema_owner, 'MEMBER') THEN
      EXECUTE format('GRANT %I TO %I', schema_owner, current_user);
    END IF;
    EXECUTE format('ALTER SCHEMA talvik OWNER TO %I', chosen || 'owner');
    FOR candidate IN
      SELECT format('ALTER %s talvik.%I OWNER TO %I', CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END,
                    c.relname, chosen || 'owner')
        FROM pg_catalog.pg_class c
       WHERE c.relnamespace = 'talvik'::regnamespace AND c.relkind IN ('r', 'p', 'v', 'S')
         AND c.relowner <> (chosen || 'owner')::regrole
         -- A sequence of an identity column goes with its table.
         AND NOT (c.relkind = 'S' AND EXISTS (SELECT FROM pg_catalog.pg_depend d
                                               WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                                                 AND d.deptype IN ('a', 'i')))
    LOOP
      EXECUTE candidate;
    END LOOP;
    FOR candidate IN
      SELECT format('ALTER ROUTINE %s OWNER TO %I', p.oid::regprocedure, chosen || 'owner')
        FROM pg_catalog.pg_proc p WHERE p.pronamespace = 'talvik'::regnamespace AND p.proowner <> (chosen || 'owner')::regrole
    LOOP
      EXECUTE candidate;
    END LOOP;
  END IF;
  EXECUTE format('CREATE SCHEMA IF NOT EXISTS talvik AUTHORIZATION %I', chosen || 'owner');
END $$;

REVOKE ALL ON SCHEMA talvik FROM PUBLIC;
SELECT set_config('role', current_setting('talvik.group_prefix') || 'owner', true);
-- Functions made from here on are nobody's to run until granted.
DO $$
BEGIN
  EXECUTE format('ALTER DEFAULT PRIVILEGES FOR ROLE %I REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC',
                 current_setting('talvik.group_prefix') || 'owner');
END $$;

CREATE TABLE IF NOT EXISTS talvik.schema_version (
  one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
  version integer NOT NULL
);
INSERT INTO talvik.schema_version (version) VALUES (3)
  ON CONFLICT (one_row) DO UPDATE SET version = EXCLUDED.version
  WHERE talvik.schema_version.version IS DISTINCT FROM EXCLUDED.version;

CREATE TABLE IF NOT EXISTS talvik.sites (
  site_id     integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name        text NOT NULL CHECK (btrim(name) <> ''),
  time_zone   text NOT NULL,
  login_role  name UNIQUE,
  acked_stamp bigint NOT NULL DEFAULT 0,
  last_push   timestamptz,
  data_until  timestamp
);
-- A disabled site keeps its login and its data but stays out of every report.
ALTER TABLE talvik.sites ADD COLUMN IF NOT EXISTS disabled boolean NOT NULL DEFAULT false;

/* The station database that pushes for a site: the identity of the first
   that pushed, until an administrator moves the site to another
   (talvik-hub-init --move-site). reconcile_pending: the site's rows came
   from another station database than the one bound now, so the next push
   begins by comparing them day by day. */
ALTER TABLE talvik.sites ADD COLUMN IF NOT EXISTS station_identity text;
ALTER TABLE talvik.sites ADD COLUMN IF NOT EXISTS reconcile_pending boolean NOT NULL DEFAULT false;

/* What the hub takes from a site: slots from earliest_slot on (set by the
   administrator: talvik-hub-init --earliest-slot) up to an hour past the
   hub's clock in the site's zone. */
CREATE TABLE IF NOT EXISTS talvik.push_bounds (
  one_row       boolean PRIMARY KEY DEFAULT true CHECK (one_row),
  earliest_slot timestamp NOT NULL
);
INSERT INTO talvik.push_bounds (earliest_slot) VALUES ('2000-01-01') ON CONFLICT (one_row) DO NOTHING;

/* What the chain's IT must see of the sites' stations: station_bound (a
   site's first push), station_refused (another station pushed on a site's
   login; once an hour at most per station), site_moved (an administrator
   gave the site to another station). */
CREATE TABLE IF NOT EXISTS talvik.site_events (
  event_id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  at               timestamptz NOT NULL DEFAULT now(),
  site_id          integer NOT NULL,
  kind             text NOT NULL CHECK (kind IN ('station_bound', 'station_refused', 'site_moved')),
  station_identity text,
  detail           text NOT NULL
);
CREATE INDEX IF NOT EXISTS site_events_site ON talvik.site_events (site_id, kind, at);
/* old_change: a site pushed changes to records older than the hub keeps
   (retention dropped their month); its days are compared anew. */
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_constraint
                  WHERE conrelid = 'talvik.site_events'::regclass AND conname = 'site_events_kind_check'
                    AND pg_catalog.pg_get_constraintdef(oid) LIKE '%old_change%') THEN
    ALTER TABLE talvik.site_events DROP CONSTRAINT IF EXISTS site_events_kind_check;
    ALTER TABLE talvik.site_events ADD CONSTRAINT site_events_kind_check
      CHECK (kind IN ('station_bound', 'station_refused', 'site_moved', 'old_change'));
  END IF;
END $$;

CREATE OR REPLACE FUNCTION talvik.check_site_zone() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_timezone_names WHERE name = NEW.time_zone) THEN
    RAISE EXCEPTION 'unknown time zone "%"', NEW.time_zone USING ERRCODE = 'invalid_parameter_value';
  END IF;
  RETURN NEW;
END $$;
CREATE OR REPLACE TRIGGER sites_zone BEFORE INSERT OR UPDATE OF time_zone ON talvik.sites
  FOR EACH ROW EXECUTE FUNCTION talvik.check_site_zone();

CREATE TABLE IF NOT EXISTS talvik.devices (
  site_id  integer NOT NULL REFERENCES talvik.sites,
  net_num  integer NOT NULL,
  name     text NOT NULL DEFAULT '',
  port_num integer NOT NULL,
  active   boolean NOT NULL,
  PRIMARY KEY (site_id, net_num)
);

/* A 10-minute record as the station keeps it: local wall-clock start, and
   the instant it stands for in the site's zone. One partition a month, made
   by the push functions when a batch first reaches the month. */
CREATE TABLE IF NOT EXISTS talvik.counts (
  site_id    integer NOT NULL,
  net_num    integer NOT NULL,
  slot_start timestamp NOT NULL,
  slot_utc   timestamptz NOT NULL,
  incount    integer NOT NULL,
  outcount   integer NOT NULL,
  PRIMARY KEY (site_id, net_num, slot_start)
) PARTITION BY RANGE (slot_start);
CREATE INDEX IF NOT EXISTS counts_slot ON talvik.counts (slot_start);

CREATE TABLE IF NOT EXISTS talvik.day_totals (
  site_id  integer NOT NULL,
  net_num  integer NOT NULL,
  day      date NOT NULL,
  incount  bigint NOT NULL,
  outcount bigint NOT NULL,
  PRIMARY KEY (site_id, net_num, day)
);
CREATE INDEX IF NOT EXISTS day_totals_day ON talvik.day_totals (day) INCLUDE (site_id, incount);

/* Each site's sum over its devices per 10 minutes: the day kinds of a
   whole chain read a row per site and span instead of one per device. */
CREATE TABLE IF NOT EXISTS talvik.site_slots (
  slot_start timestamp NOT NULL,
  site_id    integer NOT NULL,
  incount    bigint NOT NULL,
  outcount   bigint NOT NULL,
  PRIMARY KEY (slot_start, site_id)
);

/* Each site's sum over its devices per day: the year, month and week kinds
   of a whole chain read a row per site and day. */
CREATE TABLE IF NOT EXISTS talvik.site_days (
  day      date NOT NULL,
  site_id  integer NOT NULL,
  incount  bigint NOT NULL,
  outcount bigint NOT NULL,
  PRIMARY KEY (day, site_id)
);
-- A hub of version 1 had no site_days: made from its day totals once.
INSERT INTO talvik.site_days (day, site_id, incount, outcount)
  SELECT day, site_id, sum(incount), sum(outcount) FROM talvik.day_totals
   WHERE NOT EXISTS (SELECT FROM talvik.site_days)
   GROUP BY day, site_id;

/* The chain's sum over its sites per day, disabled sites left out, and how
   many of those sites have a row in site_days for the day: the chain
   totals of the day kinds read a row per day, and a day that every site
   has needs no filling of zeros. Kept by statement triggers on site_days in
   the transaction that changes them, and moved when a site is disabled or
   enabled (talvik.set_site_disabled). */
CREATE TABLE IF NOT EXISTS talvik.chain_days (
  day       date PRIMARY KEY,
  incount   bigint NOT NULL,
  outcount  bigint NOT NULL,
  site_rows integer NOT NULL
);
-- A hub of version 2 or earlier had none: made from the sites' daily sums once.
INSERT INTO talvik.chain_days (day, incount, outcount, site_rows)
  SELECT d.day, sum(d.incount), sum(d.outcount), count(*)
    FROM talvik.site_days d JOIN talvik.sites s ON s.site_id = d.site_id AND NOT s.disabled
   WHERE NOT EXISTS (SELECT FROM talvik.chain_days)
   GROUP BY d.day;

/* Adds rows of site_days to the chain's days (p_sign 1) or takes them away
   (-1), in the order of the days so that two sites' pushes lock the
   chain's rows alike. */
CREATE OR REPLACE FUNCTION talvik.add_to_chain_days(p_sign integer, p_day date[], p_site integer[], p_in bigint[],
                                                    p_out bigint[])
RETURNS void
LANGUAGE sql SET search_path = pg_catalog, talvik, pg_temp AS $$
  INSERT INTO talvik.chain_days AS c (day, incount, outcount, site_rows)
    SELECT x.day, p_sign * sum(x.din), p_sign * sum(x.dout), p_sign * count(*)
      FROM unnest(p_day, p_site, p_in, p_out) AS x(day, site, din, dout)
      JOIN talvik.sites s ON s.site_id = x.site AND NOT s.disabled
     GROUP BY x.day
     ORDER BY x.day
  ON CONFLICT (day)
    DO UPDATE SET incount = c.incount + EXCLUDED.incount, outcount = c.outcount + EXCLUDED.outcount,
                  site_rows = c.site_rows + EXCLUDED.site_rows;
$$;

CREATE OR REPLACE FUNCTION talvik.site_days_to_chain() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  d date[];
  s integer[];
  i bigint[];
  o bigint[];
BEGIN
  IF TG_OP <> 'DELETE' THEN
    SELECT array_agg(n.day), array_agg(n.site_id), array_agg(n.incount), array_agg(n.outcount) INTO d, s, i, o FROM new_rows n;
    IF d IS NOT NULL THEN PERFORM talvik.add_to_chain_days(1, d, s, i, o); END IF;
  END IF;
  IF TG_OP <> 'INSERT' THEN
    SELECT array_agg(r.day), array_agg(r.site_id), array_agg(r.incount), array_agg(r.outcount) INTO d, s, i, o FROM old_rows r;
    IF d IS NOT NULL THEN PERFORM talvik.add_to_chain_days(-1, d, s, i, o); END IF;
  END IF;
  RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER site_days_chain_insert AFTER INSERT ON talvik.site_days
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION talvik.site_days_to_chain();
CREATE OR REPLACE TRIGGER site_days_chain_update AFTER UPDATE ON talvik.site_days
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION talvik.site_days_to_chain();
CREATE OR REPLACE TRIGGER site_days_chain_delete AFTER DELETE ON talvik.site_days
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION talvik.site_days_to_chain();

/* The hub's own settings, one row. role_prefix: a site's login is the
   prefix and its id. A hub that had sites before keeps talvik_site_ (its
   roles keep their names); a new one takes its database's name in
   lower-case letters, digits and _, or the database's oid when that leaves
   nothing or roles of that name are there already (another database of the
   server), so that two hubs on one server each have their site 1.
   group_prefix: the hub's groups (group_prefix owner, sites, analyst, watcher).
   roles_database: the database these names belong to; in a copy restored
   under another name both prefixes are made anew and the sites' logins
   renamed. counts_kept_from: the first month whose records are kept (NULL:
   all), moved on by talvik.drop_old_counts. */
CREATE TABLE IF NOT EXISTS talvik.hub_settings (
  one_row          boolean PRIMARY KEY DEFAULT true CHECK (one_row),
  role_prefix      text NOT NULL CHECK (role_prefix ~ '^talvik_[a-z0-9_]{1,40}_$'),
  counts_kept_from date
);
ALTER TABLE talvik.hub_settings ADD COLUMN IF NOT EXISTS group_prefix text CHECK (group_prefix ~ '^talvik_[a-z0-9_]{1,40}_$');
ALTER TABLE talvik.hub_settings ADD COLUMN IF NOT EXISTS roles_database name;

CREATE OR REPLACE FUNCTION talvik.free_role_prefix() RETURNS text
LANGUAGE sql STABLE SET search_path = pg_catalog, talvik, pg_temp AS $$
  SELECT CASE WHEN p.word <> '' AND NOT EXISTS (SELECT FROM pg_catalog.pg_roles
                                                 WHERE starts_with(rolname, 'talvik_' || p.word || '_site_'))
                THEN 'talvik_' || p.word || '_site_'
              ELSE format('talvik_db%s_site_', (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database()))
              END
    FROM (SELECT left(btrim(regexp_replace(lower(current_database()), '[^a-z0-9]+', '_', 'g'), '_'), 30) AS word) p;
$$;

INSERT INTO talvik.hub_settings (role_prefix)
  SELECT CASE WHEN EXISTS (SELECT FROM talvik.sites WHERE login_role IS NOT NULL) THEN 'talvik_site_'
              ELSE talvik.free_role_prefix() END
   WHERE NOT EXISTS (SELECT FROM talvik.hub_settings);
-- A copy restored under another name: its sites' logins are named anew
-- (made when an administrator sets a site's password).
UPDATE talvik.hub_settings SET role_prefix = talvik.free_role_prefix()
 WHERE current_setting('talvik.roles_change') = 'copy';
UPDATE talvik.sites s SET login_role = h.role_prefix || s.site_id
  FROM talvik.hub_settings h
 WHERE current_setting('talvik.roles_change') = 'copy' AND s.login_role IS NOT NULL;
UPDATE talvik.hub_settings SET group_prefix = current_setting('talvik.group_prefix'), roles_database = current_database()
 WHERE (group_prefix, roles_database) IS DISTINCT FROM (current_setting('talvik.group_prefix'), current_database());

CREATE TABLE IF NOT EXISTS talvik.link_events (
  site_id     integer NOT NULL,
  event_id    bigint NOT NULL,
  net_num     integer NOT NULL,
  event_time  timestamp NOT NULL,
  state       smallint NOT NULL,
  result_code smallint NOT NULL,
  reason      text,
  PRIMARY KEY (site_id, event_id)
);
/* event_id is the station's number; hub_event_id the hub's own, never given
   to another event: an event that a station database restored from a copy
   writes under a number the hub knew for another event takes a new one. */
ALTER TABLE talvik.link_events ADD COLUMN IF NOT EXISTS hub_event_id bigint GENERATED ALWAYS AS IDENTITY;
CREATE UNIQUE INDEX IF NOT EXISTS link_events_hub_event_id ON talvik.link_events (hub_event_id);
CREATE INDEX IF NOT EXISTS link_events_site_time ON talvik.link_events (site_id, event_time);

/* Device-days older than the hub's records (retention dropped their month)
   that push_replace_days emptied in a push transaction: the records
   push_counts then sends for them in that transaction go to their totals
   alone. A row stands only for the transaction that wrote it. */
CREATE UNLOGGED TABLE IF NOT EXISTS talvik.refilled_days (
  site_id integer NOT NULL,
  net_num integer NOT NULL,
  day     date NOT NULL,
  xact    xid8 NOT NULL,
  PRIMARY KEY (site_id, net_num, day)
);

/* ---- Internal functions: run only inside the push functions (as the owner). ---- */

/* The calling site, locked for the rest of the transaction so that two
   pushers of one site (a restarted station, a copy) take turns. */
CREATE OR REPLACE FUNCTION talvik.calling_site() RETURNS talvik.sites
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites;
BEGIN
  SELECT * INTO s FROM talvik.sites WHERE login_role = session_user FOR NO KEY UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'role "%" is not the login of a site of this hub', session_user
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  -- A site bound to a station takes changes only in a transaction that
  -- began with push_state(that station's identity).
  IF s.station_identity IS NOT NULL
     AND current_setting('talvik.pushing_station', true) IS DISTINCT FROM s.station_identity THEN
    RAISE EXCEPTION 'site % ("%") takes changes only from its station %, named to talvik.push_state first',
                    s.site_id, s.name, s.station_identity USING ERRCODE = 'insufficient_privilege';
  END IF;
  RETURN s;
END $$;

/* The slots of a batch lie from the administrator's earliest slot up to an
   hour past the hub's clock in the site's zone: a station whose clock runs
   ahead keeps what is not due yet. */
CREATE OR REPLACE FUNCTION talvik.check_slots(s talvik.sites, p_slot timestamp[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  first_slot timestamp;
  last_slot timestamp;
  site_now timestamp := now() AT TIME ZONE s.time_zone;
  earliest timestamp := (SELECT b.earliest_slot FROM talvik.push_bounds b);
BEGIN
  SELECT min(x), max(x) INTO first_slot, last_slot FROM unnest(p_slot) x;
  IF last_slot > site_now + interval '1 hour' THEN
    RAISE EXCEPTION 'site % ("%") pushed the slot %, more than an hour past the hub''s clock (% in %): the station''s clock is ahead',
                    s.site_id, s.name, last_slot, date_trunc('second', site_now), s.time_zone
      USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF first_slot < earliest THEN
    RAISE EXCEPTION 'site % ("%") pushed the slot %, before the earliest the hub takes (%)',
                    s.site_id, s.name, first_slot, earliest USING ERRCODE = 'invalid_parameter_value';
  END IF;
END $$;

/* The arrays of one batch: all the same length, without NULLs where a key or a count goes. */
CREATE OR REPLACE FUNCTION talvik.check_batch(lengths integer[], nulls boolean) RETURNS void
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, talvik, pg_temp AS $$
BEGIN
  IF array_position(lengths, NULL) IS NOT NULL OR (SELECT count(DISTINCT l) FROM unnest(lengths) l) > 1 THEN
    RAISE EXCEPTION 'the arrays of a batch differ in length or are NULL' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF nulls THEN
    RAISE EXCEPTION 'a batch holds NULL where a value is needed' USING ERRCODE = 'null_value_not_allowed';
  END IF;
END $$;

CREATE OR REPLACE FUNCTION talvik.make_count_partitions(p_slots timestamp[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  m timestamp;
  part text;
BEGIN
  -- A month that retention dropped is not made again.
  FOR m IN SELECT DISTINCT date_trunc('month', s) FROM unnest(p_slots) s
            WHERE s >= coalesce((SELECT h.counts_kept_from FROM talvik.hub_settings h), '-infinity') LOOP
    part := 'counts_' || to_char(m, 'YYYYMM');
    IF to_regclass('talvik.' || part) IS NULL THEN
      -- Two sites may reach a new month at once: one makes it, the other waits and finds it.
      PERFORM pg_advisory_xact_lock(hashtext('talvik.counts partitions'));
      EXECUTE format('CREATE TABLE IF NOT EXISTS talvik.%I PARTITION OF talvik.counts FOR VALUES FROM (%L) TO (%L)',
                     part, m, m + interval '1 month');
      -- An explicit ACL from the start, as the schema script leaves every table.
      EXECUTE format('REVOKE ALL ON talvik.%I FROM PUBLIC', part);
    END IF;
  END LOOP;
END $$;

/* Adds the changes of counts (new minus old, per record) to the day totals
   and the site's daily and 10-minute sums (those of the months that
   retention dropped have none). */
CREATE OR REPLACE FUNCTION talvik.add_to_totals(p_site integer, p_net integer[], p_slot timestamp[],
                                                p_in bigint[], p_out bigint[]) RETURNS void
LANGUAGE sql SET search_path = pg_catalog, talvik, pg_temp AS $$
  INSERT INTO talvik.day_totals AS t (site_id, net_num, day, incount, outcount)
    SELECT p_site, d.net, d.slot::date, sum(d.din), sum(d.dout)
      FROM unnest(p_net, p_slot, p_in, p_out) AS d(net, slot, din, dout)
      GROUP BY d.net, d.slot::date
    ON CONFLICT (site_id, net_num, day)
      DO UPDATE SET incount = t.incount + EXCLUDED.incount, outcount = t.outcount + EXCLUDED.outcount;
  INSERT INTO talvik.site_days AS t (day, site_id, incount, outcount)
    SELECT d.slot::date, p_site, sum(d.din), sum(d.dout)
      FROM unnest(p_slot, p_in, p_out) AS d(slot, din, dout)
      GROUP BY d.slot::date
    ON CONFLICT (day, site_id)
      DO UPDATE SET incount = t.incount + EXCLUDED.incount, outcount = t.outcount + EXCLUDED.outcount;
  INSERT INTO talvik.site_slots AS t (slot_start, site_id, incount, outcount)
    SELECT d.slot, p_site, sum(d.din), sum(d.dout)
      FROM unnest(p_slot, p_in, p_out) AS d(slot, din, dout)
     WHERE d.slot >= coalesce((SELECT h.counts_kept_from FROM talvik.hub_settings h), '-infinity')
      GROUP BY d.slot
    ON CONFLICT (slot_start, site_id)
      DO UPDATE SET incount = t.incount + EXCLUDED.incount, outcount = t.outcount + EXCLUDED.outcount;
$$;

/* Where the hub's records begin: before it (months that retention
   dropped) a site keeps its day totals and daily sums only. Read under a
   shared lock held to the end of the transaction, so that a push and
   talvik.drop_old_counts never cross. */
CREATE OR REPLACE FUNCTION talvik.records_from() RETURNS timestamp
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
BEGIN
  PERFORM pg_advisory_xact_lock_shared(hashtext('talvik.counts retention'));
  RETURN coalesce((SELECT h.counts_kept_from FROM talvik.hub_settings h), '-infinity');
END $$;

/* Changes to records older than the hub's records, whose old counts the
   hub no longer holds: adding them would count twice, so they wait. The
   site is marked for comparison day by day; its station's next push sends
   the days that differ whole (push_replace_days, push_counts), and a site
   event tells the chain's IT. */
CREATE OR REPLACE FUNCTION talvik.defer_old_changes(s talvik.sites, p_changes bigint, p_first timestamp,
                                                    p_records_from timestamp) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
BEGIN
  UPDATE talvik.sites SET reconcile_pending = true WHERE site_id = s.site_id;
  INSERT INTO talvik.site_events (site_id, kind, station_identity, detail)
    VALUES (s.site_id, 'old_change', s.station_identity,
            format('site %s ("%s") pushed %s changes to records from %s on, older than the hub keeps (from %s): '
                   'its days are compared with its station''s and taken anew at its next push',
                   s.site_id, s.name, p_changes, p_first, p_records_from));
END $$;

/* The one way records leave the hub: those of device p_net[i] from
   p_first[i] to p_last[i] (both included) go, and their counts leave the
   sums. Before the hub's records begin, a range of whole days empties those
   device-days' totals for push_counts to fill in the same transaction; a
   smaller range waits (talvik.defer_old_changes). */
CREATE OR REPLACE FUNCTION talvik.remove_counts(s talvik.sites, p_net integer[], p_first timestamp[],
                                                p_last timestamp[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  kept_from timestamp := talvik.records_from();
  d_net integer[];
  d_slot timestamp[];
  d_in bigint[];
  d_out bigint[];
  partial bigint;
  first_partial timestamp;
BEGIN
  WITH gone AS (
    DELETE FROM talvik.counts c USING unnest(p_net, p_first, p_last) AS r(net, first, last)
     WHERE c.site_id = s.site_id AND c.net_num = r.net AND c.slot_start BETWEEN r.first AND r.last
    RETURNING c.net_num, c.slot_start, c.incount, c.outcount)
  SELECT array_agg(net_num), array_agg(slot_start), array_agg(-incount::bigint), array_agg(-outcount::bigint)
    INTO d_net, d_slot, d_in, d_out FROM gone;
  IF d_net IS NOT NULL THEN
    PERFORM talvik.add_to_totals(s.site_id, d_net, d_slot, d_in, d_out);
  END IF;
  IF kept_from = '-infinity' OR NOT EXISTS (SELECT FROM unnest(p_first) f WHERE f < kept_from) THEN
    RETURN;
  END IF;
  DELETE FROM talvik.refilled_days r WHERE r.site_id = s.site_id AND r.xact <> pg_current_xact_id();
  WITH days AS (
    SELECT DISTINCT r.net, r.first::date AS day FROM unnest(p_net, p_first, p_last) AS r(net, first, last)
     WHERE r.first < kept_from AND r.first = r.first::date AND r.last >= r.first + interval '1 day' - interval '1 microsecond'),
  noted AS (
    INSERT INTO talvik.refilled_days AS f (site_id, net_num, day, xact)
      SELECT s.site_id, d.net, d.day, pg_current_xact_id() FROM days d
    ON CONFLICT (site_id, net_num, day) DO UPDATE SET xact = EXCLUDED.xact)
  SELECT array_agg(t.net_num), array_agg(t.day::timestamp), array_agg(-t.incount), array_agg(-t.outcount)
    INTO d_net, d_slot, d_in, d_out
    FROM talvik.day_totals t JOIN days d ON t.site_id = s.site_id AND t.net_num = d.net AND t.day = d.day;
  IF d_net IS NOT NULL THEN
    PERFORM talvik.add_to_totals(s.site_id, d_net, d_slot, d_in, d_out);
  END IF;
  SELECT count(*), min(r.first) INTO partial, first_partial FROM unnest(p_first, p_last) AS r(first, last)
   WHERE r.first < kept_from AND NOT (r.first = r.first::date AND r.last >= r.first + interval '1 day' - interval '1 microsecond');
  IF partial > 0 THEN
    PERFORM talvik.defer_old_changes(s, partial, first_partial, kept_from);
  END IF;
END $$;

/* ---- The push API: one transaction per batch, in the order of the functions here. ---- */

/* The calling site, its acknowledged stamp and the hub's clock (an instant
   in milliseconds, and the wall-clock time in the site's zone). With the
   station's identity: a site not bound yet is bound to it; a site bound to
   another station refuses (refused holds why, and a site event records
   it); the site's own station may push in this transaction. reconcile:
   the hub's rows came from another station database than this one. */
DROP FUNCTION IF EXISTS talvik.push_state();
CREATE OR REPLACE FUNCTION talvik.push_state(p_station text DEFAULT NULL)
RETURNS TABLE (site_id integer, acked_stamp bigint, hub_time_ms bigint, site_time timestamp, refused text,
               reconcile boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites;
BEGIN
  SELECT * INTO s FROM talvik.sites x WHERE x.login_role = session_user FOR NO KEY UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'role "%" is not the login of a site of this hub', session_user
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  site_id := s.site_id;
  acked_stamp := s.acked_stamp;
  hub_time_ms := floor(extract(epoch FROM now()) * 1000)::bigint;
  site_time := date_trunc('second', now() AT TIME ZONE s.time_zone);
  reconcile := s.reconcile_pending;
  IF p_station IS NOT NULL THEN
    IF p_station !~ '^[0-9A-Za-z-]{1,64}$' THEN
      RAISE EXCEPTION 'a station''s identity is 1 to 64 letters, digits and -' USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF s.station_identity IS NULL THEN
      -- Rows pushed before the site was bound (a hub or a station of an
      -- earlier version) are compared with this station's first.
      UPDATE talvik.sites x SET station_identity = p_station, reconcile_pending = s.acked_stamp > 0
       WHERE x.site_id = s.site_id;
      reconcile := s.acked_stamp > 0;
      INSERT INTO talvik.site_events (site_id, kind, station_identity, detail)
        VALUES (s.site_id, 'station_bound', p_station, format('site %s is pushed by station %s', s.site_id, p_station));
    ELSIF s.station_identity <> p_station THEN
      refused := format('site %s ("%s") is pushed by another station database (%s), not by this one (%s); if this '
                        'station replaces that one, the hub''s administrator moves the site to it: '
                        'talvik-hub-init URI --move-site %s', s.site_id, s.name, s.station_identity, p_station, s.site_id);
      IF NOT EXISTS (SELECT FROM talvik.site_events e
                      WHERE e.site_id = s.site_id AND e.kind = 'station_refused' AND e.station_identity = p_station
                        AND e.at > now() - interval '1 hour') THEN
        INSERT INTO talvik.site_events (site_id, kind, station_identity, detail)
          VALUES (s.site_id, 'station_refused', p_station, refused);
      END IF;
      RETURN NEXT;
      RETURN;
    END IF;
    PERFORM set_config('talvik.pushing_station', p_station, true);
  END IF;
  RETURN NEXT;
END $$;

/* The station deleted every record: so does the hub, with their sums. */
CREATE OR REPLACE FUNCTION talvik.push_clear() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  DELETE FROM talvik.counts WHERE site_id = s.site_id;
  DELETE FROM talvik.day_totals WHERE site_id = s.site_id;
  DELETE FROM talvik.site_slots WHERE site_id = s.site_id;
  DELETE FROM talvik.site_days WHERE site_id = s.site_id;
END $$;

CREATE OR REPLACE FUNCTION talvik.push_devices(p_net integer[], p_name text[], p_port integer[], p_active boolean[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  PERFORM talvik.check_batch(ARRAY[cardinality(p_net), cardinality(p_name), cardinality(p_port), cardinality(p_active)],
                             array_position(p_net, NULL) IS NOT NULL OR array_position(p_port, NULL) IS NOT NULL
                             OR array_position(p_active, NULL) IS NOT NULL);
  IF cardinality(p_net) > 255 THEN
    RAISE EXCEPTION 'site % ("%") pushed % devices; a site has at most 255', s.site_id, s.name, cardinality(p_net)
      USING ERRCODE = 'program_limit_exceeded';
  END IF;
  IF EXISTS (SELECT FROM unnest(p_name) n WHERE char_length(n) > 100) THEN
    RAISE EXCEPTION 'site % ("%") pushed a device name longer than 100 characters', s.site_id, s.name
      USING ERRCODE = 'string_data_right_truncation';
  END IF;
  DELETE FROM talvik.devices WHERE site_id = s.site_id;
  INSERT INTO talvik.devices (site_id, net_num, name, port_num, active)
    SELECT s.site_id, d.net, coalesce(d.name, ''), d.port, d.active
      FROM unnest(p_net, p_name, p_port, p_active) AS d(net, name, port, active);
END $$;

CREATE OR REPLACE FUNCTION talvik.push_gone(p_net integer[], p_slot timestamp[]) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  PERFORM talvik.check_batch(ARRAY[cardinality(p_net), cardinality(p_slot)],
                             array_position(p_net, NULL) IS NOT NULL OR array_position(p_slot, NULL) IS NOT NULL);
  PERFORM talvik.remove_counts(s, p_net, p_slot, p_slot);
END $$;

/* Writes the batch's records over the hub's (the station's records are the
   truth); records whose counts are unchanged are not written again. */
CREATE OR REPLACE FUNCTION talvik.push_counts(p_net integer[], p_slot timestamp[], p_in integer[], p_out integer[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
  d_net integer[];
  d_slot timestamp[];
  d_in bigint[];
  d_out bigint[];
  kept_from timestamp := talvik.records_from();
  early bigint;
  first_early timestamp;
BEGIN
  PERFORM talvik.check_batch(ARRAY[cardinality(p_net), cardinality(p_slot), cardinality(p_in), cardinality(p_out)],
                             array_position(p_net, NULL) IS NOT NULL OR array_position(p_slot, NULL) IS NOT NULL
                             OR array_position(p_in, NULL) IS NOT NULL OR array_position(p_out, NULL) IS NOT NULL);
  IF EXISTS (SELECT FROM unnest(p_in, p_out) v(i, o) WHERE i < 0 OR o < 0) THEN
    RAISE EXCEPTION 'site % ("%") pushed a negative count', s.site_id, s.name USING ERRCODE = 'invalid_parameter_value';
  END IF;
  PERFORM talvik.check_slots(s, p_slot);
  IF kept_from > '-infinity' AND EXISTS (SELECT FROM unnest(p_slot) x WHERE x < kept_from) THEN
    -- Older than the hub's records: the records of a device-day this
    -- transaction emptied go to its totals; any other change waits.
    SELECT array_agg(b.net) FILTER (WHERE f.day IS NOT NULL), array_agg(b.slot) FILTER (WHERE f.day IS NOT NULL),
           array_agg(b.inc::bigint) FILTER (WHERE f.day IS NOT NULL),
           array_agg(b.outc::bigint) FILTER (WHERE f.day IS NOT NULL),
           count(*) FILTER (WHERE f.day IS NULL), min(b.slot) FILTER (WHERE f.day IS NULL)
      INTO d_net, d_slot, d_in, d_out, early, first_early
      FROM unnest(p_net, p_slot, p_in, p_out) AS b(net, slot, inc, outc)
      LEFT JOIN talvik.refilled_days f
        ON f.site_id = s.site_id AND f.net_num = b.net AND f.day = b.slot::date AND f.xact = pg_current_xact_id()
     WHERE b.slot < kept_from;
    IF d_net IS NOT NULL THEN
      PERFORM talvik.add_to_totals(s.site_id, d_net, d_slot, d_in, d_out);
    END IF;
    IF early > 0 THEN
      PERFORM talvik.defer_old_changes(s, early, first_early, kept_from);
    END IF;
    SELECT coalesce(array_agg(b.net), '{}'), coalesce(array_agg(b.slot), '{}'), coalesce(array_agg(b.inc), '{}'),
           coalesce(array_agg(b.outc), '{}')
      INTO p_net, p_slot, p_in, p_out
      FROM unnest(p_net, p_slot, p_in, p_out) AS b(net, slot, inc, outc) WHERE b.slot >= kept_from;
  END IF;
  PERFORM talvik.make_count_partitions(p_slot);
  WITH batch AS (
    SELECT * FROM unnest(p_net, p_slot, p_in, p_out) AS b(net, slot, inc, outc)),
  old AS (
    SELECT c.net_num, c.slot_start, c.incount, c.outcount
      FROM talvik.counts c JOIN batch b ON c.site_id = s.site_id AND c.net_num = b.net AND c.slot_start = b.slot),
  written AS (
    INSERT INTO talvik.counts AS c (site_id, net_num, slot_start, slot_utc, incount, outcount)
      SELECT s.site_id, b.net, b.slot, b.slot AT TIME ZONE s.time_zone, b.inc, b.outc FROM batch b
    ON CONFLICT (site_id, net_num, slot_start)
      DO UPDATE SET incount = EXCLUDED.incount, outcount = EXCLUDED.outcount
      WHERE (c.incount, c.outcount) IS DISTINCT FROM (EXCLUDED.incount, EXCLUDED.outcount)
    RETURNING c.net_num, c.slot_start, c.incount, c.outcount)
  SELECT array_agg(w.net_num), array_agg(w.slot_start),
         array_agg(w.incount::bigint - coalesce(o.incount, 0)), array_agg(w.outcount::bigint - coalesce(o.outcount, 0))
    INTO d_net, d_slot, d_in, d_out
    FROM written w LEFT JOIN old o ON o.net_num = w.net_num AND o.slot_start = w.slot_start;
  IF d_net IS NOT NULL THEN
    PERFORM talvik.add_to_totals(s.site_id, d_net, d_slot, d_in, d_out);
  END IF;
END $$;

CREATE OR REPLACE FUNCTION talvik.push_link_events(p_id bigint[], p_net integer[], p_at timestamp[],
                                                   p_state smallint[], p_code smallint[], p_reason text[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  PERFORM talvik.check_batch(ARRAY[cardinality(p_id), cardinality(p_net), cardinality(p_at), cardinality(p_state),
                                   cardinality(p_code), cardinality(p_reason)],
                             array_position(p_id, NULL) IS NOT NULL OR array_position(p_net, NULL) IS NOT NULL
                             OR array_position(p_at, NULL) IS NOT NULL OR array_position(p_state, NULL) IS NOT NULL
                             OR array_position(p_code, NULL) IS NOT NULL);
  IF EXISTS (SELECT FROM unnest(p_reason) r WHERE char_length(r) > 200) THEN
    RAISE EXCEPTION 'site % ("%") pushed a link event reason longer than 200 characters', s.site_id, s.name
      USING ERRCODE = 'string_data_right_truncation';
  END IF;
  -- A number the hub holds for another event (other time, state or reason)
  -- is that event's no more: it goes, and the new one takes a hub number of
  -- its own. A device renumbered keeps its events as they are.
  DELETE FROM talvik.link_events e
   USING unnest(p_id, p_at, p_state, p_code, p_reason) AS b(id, at, state, code, reason)
   WHERE e.site_id = s.site_id AND e.event_id = b.id
     AND (e.event_time, e.state, e.result_code, e.reason) IS DISTINCT FROM (b.at, b.state, b.code, b.reason);
  INSERT INTO talvik.link_events AS e (site_id, event_id, net_num, event_time, state, result_code, reason)
    SELECT s.site_id, b.id, b.net, b.at, b.state, b.code, b.reason
      FROM unnest(p_id, p_net, p_at, p_state, p_code, p_reason) AS b(id, net, at, state, code, reason)
  ON CONFLICT (site_id, event_id) DO UPDATE SET net_num = EXCLUDED.net_num WHERE e.net_num <> EXCLUDED.net_num;
END $$;

CREATE OR REPLACE FUNCTION talvik.push_ack(p_to bigint, p_data_until timestamp) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  IF p_to IS NULL THEN
    RAISE EXCEPTION 'push_ack needs the stamp pushed up to' USING ERRCODE = 'null_value_not_allowed';
  END IF;
  -- A station clock that runs ahead claims no data past what the hub takes.
  UPDATE talvik.sites SET acked_stamp = greatest(acked_stamp, p_to), last_push = now(),
                          data_until = CASE WHEN p_data_until IS NOT NULL
                                            THEN least(p_data_until, (now() AT TIME ZONE s.time_zone) + interval '1 hour') END
   WHERE site_id = s.site_id;
END $$;

/* The site's day totals where they are not zero (a day whose records were
   all deleted keeps a zero row on either side, or none). */
CREATE OR REPLACE FUNCTION talvik.push_day_totals()
RETURNS TABLE (net_num integer, day date, incount bigint, outcount bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
#variable_conflict use_column
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  RETURN QUERY SELECT t.net_num, t.day, t.incount, t.outcount FROM talvik.day_totals t
                WHERE t.site_id = s.site_id AND (t.incount <> 0 OR t.outcount <> 0)
                ORDER BY t.net_num, t.day;
END $$;

/* Deletes the hub's records of these devices' days; push_counts then sends them anew. */
CREATE OR REPLACE FUNCTION talvik.push_replace_days(p_net integer[], p_day date[]) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  PERFORM talvik.check_batch(ARRAY[cardinality(p_net), cardinality(p_day)],
                             array_position(p_net, NULL) IS NOT NULL OR array_position(p_day, NULL) IS NOT NULL);
  PERFORM talvik.remove_counts(s, p_net, (SELECT array_agg(d::timestamp ORDER BY i) FROM unnest(p_day) WITH ORDINALITY x(d, i)),
                               (SELECT array_agg(d + interval '1 day' - interval '1 microsecond' ORDER BY i)
                                  FROM unnest(p_day) WITH ORDINALITY x(d, i)));
END $$;

/* A station database restored from a backup: its stamps went back. */
CREATE OR REPLACE FUNCTION talvik.push_reset(p_to bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  IF p_to IS NULL OR p_to < 0 THEN
    RAISE EXCEPTION 'push_reset needs a stamp of 0 or more' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  UPDATE talvik.sites SET acked_stamp = p_to, reconcile_pending = false WHERE site_id = s.site_id;
END $$;

/* The site's link events per local day, in the form the station sums its
   own: their number, the sum of their numbers, of their seconds past
   midnight and of a mix of state, result code and the reason's length. A
   day that differs is taken anew (push_replace_event_days, push_link_events). */
CREATE OR REPLACE FUNCTION talvik.push_event_days()
RETURNS TABLE (day date, events bigint, id_sum numeric, second_sum bigint, content_sum bigint)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
#variable_conflict use_column
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  RETURN QUERY
    SELECT e.event_time::date, count(*), sum(e.event_id),
           sum(extract(hour FROM e.event_time)::bigint * 3600 + extract(minute FROM e.event_time)::bigint * 60
               + floor(extract(second FROM e.event_time))::bigint)::bigint,
           sum(e.state::bigint * 65536 + e.result_code + char_length(coalesce(e.reason, '')) * 7)::bigint
      FROM talvik.link_events e WHERE e.site_id = s.site_id
     GROUP BY 1 ORDER BY 1;
END $$;

/* Forgets the site's link events of these local days but those numbered in p_keep. */
CREATE OR REPLACE FUNCTION talvik.push_replace_event_days(p_day date[], p_keep bigint[]) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  s talvik.sites := talvik.calling_site();
BEGIN
  IF array_position(p_day, NULL) IS NOT NULL OR p_keep IS NULL THEN
    RAISE EXCEPTION 'a batch holds NULL where a value is needed' USING ERRCODE = 'null_value_not_allowed';
  END IF;
  DELETE FROM talvik.link_events e USING unnest(p_day) AS d(day)
   WHERE e.site_id = s.site_id AND e.event_time >= d.day AND e.event_time < d.day + 1
     AND NOT e.event_id = ANY (p_keep);
END $$;

/* ---- Reading the chain ---- */

/* The chain's report kinds other than the day kinds (talvik.chain_report
   tells them apart), and the refusal of a call that lacks a parameter. No
   JIT: compiling costs more than these plans run. */
CREATE OR REPLACE FUNCTION talvik.chain_report_periods(kind integer, p_year integer, p_month integer, p_date date,
                                                       p_start time, p_end time)
RETURNS TABLE (site_id integer, r_date date, r_time time, r_counter bigint)
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, talvik, pg_temp SET jit = off AS $$
#variable_conflict use_column
DECLARE
  first_day date;
  last_day date;
  step integer;
  first_minute integer;
  last_minute integer;
BEGIN
  IF kind IS NULL OR kind NOT BETWEEN 0 AND 7 THEN
    RAISE EXCEPTION 'no report kind %', kind USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF (kind <= 3 AND p_year IS NULL) OR (kind = 3 AND p_month IS NULL) OR (kind >= 4 AND p_date IS NULL)
     OR (kind >= 5 AND (p_start IS NULL OR p_end IS NULL)) THEN
    RAISE EXCEPTION 'report kind % lacks a parameter it needs', kind USING ERRCODE = 'null_value_not_allowed';
  END IF;
  IF kind BETWEEN 2 AND 4 THEN
    RAISE EXCEPTION 'the day kinds are made by talvik.chain_report_days' USING ERRCODE = 'invalid_parameter_value';
  END IF;

  IF kind <= 1 THEN
    first_day := make_date(p_year, 1, 1);
    last_day := make_date(p_year, 12, 31);
    -- Months, or ISO weeks cut at the year's ends: a period starts at the
    -- first day of its month, or at its Monday or the 1st of January
    -- (date_part: extract's numeric costs a third of the report here).
    RETURN QUERY
    WITH periods AS (
      SELECT DISTINCT CASE kind WHEN 0 THEN first_day + g.i - date_part('day', first_day + g.i)::integer + 1
                                ELSE greatest(first_day + g.i - date_part('isodow', first_day + g.i)::integer + 1, first_day)
                                END AS period
        FROM generate_series(0, last_day - first_day) g(i)),
    sums AS (
      SELECT t.site_id, CASE kind WHEN 0 THEN t.day - date_part('day', t.day)::integer + 1
                                  ELSE greatest(t.day - date_part('isodow', t.day)::integer + 1, first_day) END AS period,
             sum(t.incount) AS n
        FROM talvik.site_days t
       WHERE t.day BETWEEN first_day AND last_day
       GROUP BY 1, 2),
    totals AS (
      SELECT CASE kind WHEN 0 THEN t.day - date_part('day', t.day)::integer + 1
                       ELSE greatest(t.day - date_part('isodow', t.day)::integer + 1, first_day) END AS period,
             sum(t.incount) AS n
        FROM talvik.chain_days t
       WHERE t.day BETWEEN first_day AND last_day
       GROUP BY 1)
    SELECT s.site_id, p.period, NULL::time, coalesce(x.n, 0)::bigint
      FROM talvik.sites s CROSS JOIN periods p
      LEFT JOIN sums x ON x.site_id = s.site_id AND x.period = p.period
     WHERE NOT s.disabled
    UNION ALL
    SELECT NULL::integer, p.period, NULL::time, coalesce(t.n, 0)::bigint
      FROM periods p LEFT JOIN totals t ON t.period = p.period;
    RETURN;
  END IF;

  step := CASE kind WHEN 5 THEN 60 WHEN 6 THEN 30 ELSE 10 END;
  first_minute := floor(extract(epoch FROM p_start) / 60)::integer;
  last_minute := floor(extract(epoch FROM p_end) / 60)::integer - 1;
  IF last_minute >= 23 * 60 + 49 THEN
    last_minute := 24 * 60 - 1;
  END IF;
  IF first_minute > last_minute THEN
    RETURN;
  END IF;
  -- A 10-minute sum belongs to the period m that holds its start, and counts
  -- when its start lies from the period's first to its last 10-minute start
  -- within the bounds (as the station compares REC_TIME).
  RETURN QUERY
  WITH slots AS (
    SELECT x.site_id, x.slot_start, x.incount,
           (floor(date_part('epoch', x.slot_start::time) / 60)::integer / step) * step AS m
      FROM talvik.site_slots x JOIN talvik.sites s ON s.site_id = x.site_id AND NOT s.disabled
     WHERE x.slot_start >= p_date + make_interval(mins => first_minute)
       AND x.slot_start <= p_date + make_interval(mins => last_minute)),
  sums AS MATERIALIZED (
    -- By 10 minutes a period holds one start, its own: nothing to add up.
    SELECT x.site_id, x.m, x.incount AS n
      FROM slots x
     WHERE step = 10 AND x.slot_start = p_date + make_interval(mins => x.m)
    UNION ALL
    SELECT x.site_id, x.m, sum(x.incount)::bigint
      FROM slots x
     WHERE step > 10
       AND x.slot_start BETWEEN p_date + make_interval(mins => greatest(x.m, first_minute))
                            AND p_date + make_interval(mins => least(x.m + step - 10, last_minute))
     GROUP BY x.site_id, x.m)
  SELECT s.site_id, p_date, make_time(g.m / 60, g.m % 60, 0), coalesce(x.n, 0)::bigint
    FROM talvik.sites s CROSS JOIN generate_series(first_minute - first_minute % step, last_minute, step) g(m)
    LEFT JOIN sums x ON x.site_id = s.site_id AND x.m = g.m
   WHERE NOT s.disabled
  UNION ALL
  SELECT NULL::integer, p_date, make_time(g.m / 60, g.m % 60, 0), coalesce(t.n, 0)::bigint
    FROM generate_series(first_minute - first_minute % step, last_minute, step) g(m)
    LEFT JOIN (SELECT x.m, sum(x.n) AS n FROM sums x GROUP BY x.m) t ON t.m = g.m;
END $$;


/* The day kinds (2, 3, 4) from first_day to last_day: the sites' daily sums
   as they stand, zeros for the sites without a row (for every site on a
   day none has, for the missing ones on a day some have: the chain's
   site_rows tells which), and the chain's totals. */
CREATE OR REPLACE FUNCTION talvik.chain_report_days(first_day date, last_day date)
RETURNS TABLE (site_id integer, r_date date, r_time time, r_counter bigint)
LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT t.site_id, t.day, NULL::time, t.incount
    FROM talvik.site_days t
   WHERE t.day BETWEEN first_day AND last_day
     AND t.site_id <> ALL (ARRAY(SELECT x.site_id FROM talvik.sites x WHERE x.disabled))
  UNION ALL
  SELECT s.site_id, first_day + g.i, NULL::time, 0::bigint
    FROM generate_series(0, last_day - first_day) g(i)
    LEFT JOIN talvik.chain_days c ON c.day = first_day + g.i
   CROSS JOIN talvik.sites s
   WHERE coalesce(c.site_rows, 0) = 0 AND NOT s.disabled
  UNION ALL
  SELECT s.site_id, c.day, NULL::time, 0::bigint
    FROM talvik.chain_days c
   CROSS JOIN talvik.sites s
    LEFT JOIN LATERAL (SELECT 1 AS one FROM talvik.site_days t WHERE t.day = c.day AND t.site_id = s.site_id LIMIT 1) t ON true
   WHERE c.day BETWEEN first_day AND last_day AND c.site_rows > 0
     AND c.site_rows < (SELECT count(*) FROM talvik.sites x WHERE NOT x.disabled)
     AND NOT s.disabled AND t.one IS NULL
  UNION ALL
  SELECT NULL::integer, first_day + g.i, NULL::time, coalesce(c.incount, 0)
    FROM generate_series(0, last_day - first_day) g(i)
    LEFT JOIN talvik.chain_days c ON c.day = first_day + g.i;
END;

/* The station's eight report kinds over every site of the chain: a row per
   site and period and a chain total per period (site_id NULL), periods
   without records included with 0, the sum of entries (incount).
     0 year by month, 1 year by ISO week (the partial weeks at either end of
     the year rows of their own, r_date the first day of the week within
     the year), 2 year by day, 3 month by day, 4 the Monday-to-Sunday week
     of p_date by day: r_date the period's first day, r_time NULL.
     5 by hour, 6 by 30 minutes, 7 by 10 minutes over the 10-minute spans
     of p_date from p_start up to, not including, p_end (p_end from 23:50
     on takes the day to its end; no rows when p_start is not before
     p_end): r_date = p_date, r_time the period's start.
   Dates and times are each site's own local ones. The rows come in no
   particular order: a chain's year by day is some 180,000 of them, and
   sorting them would cost more than making them. A plain SQL function, so
   that the planner takes the day kinds' query into the caller's (their
   rows stream to the client, never stored on the way); the other kinds,
   and calls that lack a parameter, are talvik.chain_report_periods'. */
CREATE OR REPLACE FUNCTION talvik.chain_report(kind integer, p_year integer, p_month integer, p_date date,
                                               p_start time, p_end time)
RETURNS TABLE (site_id integer, r_date date, r_time time, r_counter bigint)
LANGUAGE sql STABLE
BEGIN ATOMIC
  SELECT d.site_id, d.r_date, d.r_time, d.r_counter
    FROM talvik.chain_report_days(
           CASE kind WHEN 2 THEN make_date(p_year, 1, 1) WHEN 3 THEN make_date(p_year, p_month, 1)
                     ELSE p_date - (extract(isodow FROM p_date)::integer - 1) END,
           CASE kind WHEN 2 THEN make_date(p_year, 12, 31)
                     WHEN 3 THEN (make_date(p_year, p_month, 1) + interval '1 month')::date - 1
                     ELSE p_date - (extract(isodow FROM p_date)::integer - 1) + 6 END) d
   WHERE (kind = 2 AND p_year IS NOT NULL) OR (kind = 3 AND p_year IS NOT NULL AND p_month IS NOT NULL)
      OR (kind = 4 AND p_date IS NOT NULL)
  UNION ALL
  SELECT o.site_id, o.r_date, o.r_time, o.r_counter
    FROM talvik.chain_report_periods(kind, p_year, p_month, p_date, p_start, p_end) o
   WHERE kind IS NULL OR NOT ((kind = 2 AND p_year IS NOT NULL) OR (kind = 3 AND p_year IS NOT NULL AND p_month IS NOT NULL)
                              OR (kind = 4 AND p_date IS NOT NULL));
END;

/* How far each reported site's data reaches (disabled sites left out), so
   a report can name a site whose data ends before the report's end. */
CREATE OR REPLACE FUNCTION talvik.site_freshness()
RETURNS TABLE (site_id integer, name text, time_zone text, last_push timestamptz, data_until timestamp)
LANGUAGE sql STABLE SET search_path = pg_catalog, talvik, pg_temp AS $$
  SELECT s.site_id, s.name, s.time_zone, s.last_push, s.data_until FROM talvik.sites s WHERE NOT s.disabled
   ORDER BY s.site_id;
$$;

/* Each site's freshness for the chain's IT, disabled sites included. A
   station pushes at least once a minute while it runs: silent, no push for
   30 minutes; behind, the hub's data ends over 20 minutes before the site's
   local time now (data_until is the station's own clock when it last
   pushed). */
CREATE OR REPLACE VIEW talvik.site_health AS
  SELECT s.site_id, s.name, s.time_zone, s.login_role, s.disabled, s.last_push, s.data_until,
         extract(epoch FROM now() - s.last_push)::double precision AS seconds_since_push,
         extract(epoch FROM (now() AT TIME ZONE s.time_zone) - s.data_until)::double precision AS seconds_behind,
         CASE WHEN s.disabled THEN 'disabled'
              WHEN s.last_push IS NULL THEN 'never_pushed'
              WHEN now() - s.last_push > interval '30 minutes' THEN 'silent'
              WHEN s.data_until IS NULL OR (now() AT TIME ZONE s.time_zone) - s.data_until > interval '20 minutes' THEN 'behind'
              ELSE 'fresh' END AS state
    FROM talvik.sites s;

/* Leaves a site out of the reports, or takes it back: its daily sums leave
   or join the chain's. The site's row is locked first, as a push of it
   locks it, so that no push of the site crosses the change. */
CREATE OR REPLACE FUNCTION talvik.set_site_disabled(p_site integer, p_disabled boolean) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  was boolean;
  d date[];
  s integer[];
  i bigint[];
  o bigint[];
BEGIN
  SELECT disabled INTO was FROM talvik.sites WHERE site_id = p_site FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'no site %', p_site USING ERRCODE = 'invalid_parameter_value';
  END IF;
  IF was = p_disabled THEN
    RETURN;
  END IF;
  SELECT array_agg(t.day), array_agg(t.site_id), array_agg(t.incount), array_agg(t.outcount) INTO d, s, i, o
    FROM talvik.site_days t WHERE t.site_id = p_site;
  IF p_disabled AND d IS NOT NULL THEN
    PERFORM talvik.add_to_chain_days(-1, d, s, i, o);
  END IF;
  UPDATE talvik.sites SET disabled = p_disabled WHERE site_id = p_site;
  IF NOT p_disabled AND d IS NOT NULL THEN
    PERFORM talvik.add_to_chain_days(1, d, s, i, o);
  END IF;
END $$;

/* Retention: drops the monthly partitions of counts whose records all lie
   more than p_months months back, and the sites' 10-minute sums of those
   months; the day totals and daily sums stay. Returns the partitions
   dropped. A change a station pushes later to a record of those months
   waits for the site's days to be compared (talvik.defer_old_changes). */
CREATE OR REPLACE FUNCTION talvik.drop_old_counts(p_months integer) RETURNS SETOF text
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
DECLARE
  keep_from date;
  part record;
BEGIN
  IF p_months IS NULL OR p_months < 1 THEN
    RAISE EXCEPTION 'records are kept for 1 month or more' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  keep_from := date_trunc('month', localtimestamp - make_interval(months => p_months))::date;
  -- Not while a push reads where the records begin (talvik.records_from),
  -- nor while a site makes a month's partition.
  PERFORM pg_advisory_xact_lock(hashtext('talvik.counts retention'));
  PERFORM pg_advisory_xact_lock(hashtext('talvik.counts partitions'));
  FOR part IN
    SELECT c.relname,
           (regexp_match(pg_get_expr(c.relpartbound, c.oid), 'TO \(''([^'']+)''\)'))[1]::timestamp AS upper_bound
      FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid
     WHERE i.inhparent = 'talvik.counts'::regclass
     ORDER BY 2
  LOOP
    IF part.upper_bound <= keep_from THEN
      EXECUTE format('DROP TABLE talvik.%I', part.relname);
      RETURN NEXT part.relname;
    END IF;
  END LOOP;
  DELETE FROM talvik.site_slots WHERE slot_start < keep_from;
  UPDATE talvik.hub_settings SET counts_kept_from = greatest(counts_kept_from, keep_from);
END $$;

/* For the chain's own tools: sums per device and local hour (with the
   instant the hour starts at) and per device and local day. An hour the
   clock showed twice (its passes are one record's) starts at its first
   coming, as the stations' own counts say; AT TIME ZONE alone would give the
   second. One the clock skipped starts at the first time after the gap. */
CREATE OR REPLACE VIEW talvik.hourly_counts AS
  SELECT c.site_id, s.name AS site_name, d.name AS device_name, c.net_num,
         date_trunc('hour', c.slot_start) AS hour,
         least(date_trunc('hour', c.slot_start) AT TIME ZONE s.time_zone,
               (date_trunc('hour', c.slot_start) - interval '1 hour') AT TIME ZONE s.time_zone + interval '1 hour')
           AS hour_utc,
         sum(c.incount)::bigint AS incount, sum(c.outcount)::bigint AS outcount
    FROM talvik.counts c
    JOIN talvik.sites s ON s.site_id = c.site_id AND NOT s.disabled
    LEFT JOIN talvik.devices d ON d.site_id = c.site_id AND d.net_num = c.net_num
   GROUP BY c.site_id, s.name, s.time_zone, d.name, c.net_num, date_trunc('hour', c.slot_start);

CREATE OR REPLACE VIEW talvik.daily_counts AS
  SELECT t.site_id, s.name AS site_name, d.name AS device_name, t.net_num, t.day, t.incount, t.outcount
    FROM talvik.day_totals t
    JOIN talvik.sites s ON s.site_id = t.site_id AND NOT s.disabled
    LEFT JOIN talvik.devices d ON d.site_id = t.site_id AND d.net_num = t.net_num;

/* A site's login is bounded: at most 3 connections (the station's pusher
   and a restart's overlap), statements cut after a minute in this
   database. Run by the administrator (ALTER ROLE needs CREATEROLE). */
CREATE OR REPLACE FUNCTION talvik.bound_site_login(p_role name) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, talvik, pg_temp AS $$
BEGIN
  EXECUTE format('ALTER ROLE %I CONNECTION LIMIT 3', p_role);
  EXECUTE format('ALTER ROLE %I IN DATABASE %I SET statement_timeout = %L', p_role, current_database(), '60s');
END $$;

/* ---- Rights ---- */

REVOKE ALL ON ALL TABLES IN SCHEMA talvik FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA talvik FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA talvik FROM PUBLIC;
DO $$
DECLARE
  p text := current_setting('talvik.group_prefix');
  r record;
BEGIN
  EXECUTE format('GRANT USAGE ON SCHEMA talvik TO %I, %I', p || 'sites', p || 'analyst');
  EXECUTE format('GRANT EXECUTE ON FUNCTION
    talvik.push_state(text), talvik.push_clear(), talvik.push_devices(integer[], text[], integer[], boolean[]),
    talvik.push_gone(integer[], timestamp[]), talvik.push_counts(integer[], timestamp[], integer[], integer[]),
    talvik.push_link_events(bigint[], integer[], timestamp[], smallint[], smallint[], text[]),
    talvik.push_ack(bigint, timestamp), talvik.push_day_totals(), talvik.push_replace_days(integer[], date[]),
    talvik.push_reset(bigint), talvik.push_event_days(), talvik.push_replace_event_days(date[], bigint[])
    TO %I', p || 'sites');
  EXECUTE format('GRANT SELECT ON talvik.schema_version, talvik.sites, talvik.devices, talvik.counts, talvik.day_totals,
    talvik.site_days, talvik.site_slots, talvik.link_events, talvik.hourly_counts, talvik.daily_counts TO %I', p || 'analyst');
  EXECUTE format('GRANT SELECT ON talvik.chain_days, talvik.hub_settings, talvik.site_health TO %I', p || 'analyst');
  EXECUTE format('GRANT SELECT ON talvik.site_events, talvik.push_bounds TO %I', p || 'analyst');
  EXECUTE format('GRANT EXECUTE ON FUNCTION talvik.chain_report(integer, integer, integer, date, time, time),
    talvik.chain_report_days(date, date), talvik.chain_report_periods(integer, integer, integer, date, time, time),
    talvik.site_freshness() TO %I', p || 'analyst');
  -- The groups the hub had before (server-wide, or the original's in a
  -- copy) keep no right here. The members of a server-wide watcher group
  -- that had rights here join this hub's own (not in a copy: the
  -- original's watch does not watch it).
  FOR r IN
    SELECT DISTINCT pg_catalog.pg_get_userbyid(a.grantee) AS role
      FROM (SELECT (aclexplode(c.relacl)).grantee FROM pg_catalog.pg_class c WHERE c.relnamespace = 'talvik'::regnamespace
            UNION ALL SELECT (aclexplode(f.proacl)).grantee FROM pg_catalog.pg_proc f WHERE f.pronamespace = 'talvik'::regnamespace
            UNION ALL SELECT (aclexplode(n.nspacl)).grantee FROM pg_catalog.pg_namespace n WHERE n.nspname = 'talvik') a
     WHERE a.grantee <> 0
  LOOP
    CONTINUE WHEN r.role IN (p || 'owner', p || 'sites', p || 'analyst', p || 'watcher')
               OR r.role !~ '^talvik_([a-z0-9_]+_)?(owner|sites|analyst|watcher)$';
    IF r.role = 'talvik_watcher' AND current_setting('talvik.roles_change') <> 'copy' THEN
      PERFORM set_config('talvik.watchers_join', 'yes', true);
    END IF;
    EXECUTE format('REVOKE ALL ON ALL TABLES IN SCHEMA talvik FROM %I', r.role);
    EXECUTE format('REVOKE ALL ON ALL FUNCTIONS IN SCHEMA talvik FROM %I', r.role);
    EXECUTE format('REVOKE ALL ON ALL SEQUENCES IN SCHEMA talvik FROM %I', r.role);
    EXECUTE format('REVOKE ALL ON SCHEMA talvik FROM %I', r.role);
  END LOOP;
END $$;

/* ---- The watch: talvik-hub-watch's alerts and the sites' opening hours ----

   site_hours: a site's opening hours by ISO weekday (1 Monday), set by
   talvik-hub-init --set-hours; a weekday without a row is closed, a site
   without rows open all day. A close time at or before the open time is on
   the next day. alerts: the watcher's alerts as states, one firing at a
   time per key (rule and site); resolved ones stay as the record of what
   happened. Pwatcher (no login; the watch's login is a member) reads
   the sites and their daily sums and keeps the alerts; the hub's analysts
   read both tables; the sites neither. */

CREATE TABLE IF NOT EXISTS talvik.site_hours (
  site_id    integer NOT NULL REFERENCES talvik.sites ON DELETE CASCADE,
  weekday    smallint NOT NULL CHECK (weekday BETWEEN 1 AND 7),
  open_time  time NOT NULL,
  close_time time NOT NULL,
  PRIMARY KEY (site_id, weekday)
);

CREATE TABLE IF NOT EXISTS talvik.alerts (
  alert_id    uuid PRIMARY KEY,
  alert_key   text NOT NULL,
  rule        text NOT NULL CHECK (rule IN ('site_silent', 'site_low')),
  site_id     integer NOT NULL,
  site_name   text NOT NULL,
  title       text NOT NULL,
  body        text NOT NULL,
  since       timestamptz NOT NULL,
  fired_at    timestamptz NOT NULL,
  notified_at timestamptz NOT NULL,
  resolved_at timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS alerts_firing ON talvik.alerts (alert_key) WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS alerts_site ON talvik.alerts (site_id, fired_at);

REVOKE ALL ON talvik.site_hours, talvik.alerts FROM PUBLIC;
DO $$
DECLARE
  p text := current_setting('talvik.group_prefix');
BEGIN
  EXECUTE format('GRANT USAGE ON SCHEMA talvik TO %I', p || 'watcher');
  EXECUTE format('GRANT SELECT ON talvik.sites, talvik.site_days, talvik.site_hours TO %I', p || 'watcher');
  EXECUTE format('GRANT SELECT, INSERT, UPDATE ON talvik.alerts TO %I', p || 'watcher');
  EXECUTE format('GRANT SELECT ON talvik.site_hours, talvik.alerts TO %I', p || 'analyst');
END $$;

RESET ROLE;

/* Memberships, as the role that may grant them: a hub made before brings
   its site logins and the analysts and watchers of the server-wide groups
   into its own groups (an administrator takes out those of another hub:
   REVOKE talvik_<database>_analyst FROM name); the site logins leave the
   server-wide group. */
DO $$
DECLARE
  p text := current_setting('talvik.group_prefix');
  r record;
BEGIN
  IF current_setting('talvik.watchers_join', true) = 'yes' THEN
    FOR r IN SELECT pg_catalog.pg_get_userbyid(a.member) AS role FROM pg_catalog.pg_auth_members a JOIN pg_catalog.pg_roles g
               ON g.oid = a.roleid AND g.rolname = 'talvik_watcher' LOOP
      EXECUTE format('GRANT %I TO %I', p || 'watcher', r.role);
    END LOOP;
  END IF;
  IF current_setting('talvik.roles_change') <> 'upgrade' THEN
    RETURN;
  END IF;
  FOR r IN SELECT s.login_role AS role FROM talvik.sites s JOIN pg_catalog.pg_roles x ON x.rolname = s.login_role LOOP
    IF NOT pg_has_role(r.role, p || 'sites', 'MEMBER') THEN
      EXECUTE format('GRANT %I TO %I', p || 'sites', r.role);
    END IF;
    IF EXISTS (SELECT FROM pg_catalog.pg_auth_members a WHERE a.roleid = to_regrole('talvik_sites')
                                                        AND a.member = r.role::regrole::oid) THEN
      EXECUTE format('REVOKE talvik_sites FROM %I', r.role);
    END IF;
  END LOOP;
  FOR r IN SELECT pg_catalog.pg_get_userbyid(a.member) AS role FROM pg_catalog.pg_auth_members a JOIN pg_catalog.pg_roles g
             ON g.oid = a.roleid AND g.rolname = 'talvik_analyst' LOOP
    EXECUTE format('GRANT %I TO %I', p || 'analyst', r.role);
  END LOOP;
END $$;

-- Site logins made before they were bounded get their bounds now.
SELECT talvik.bound_site_login(r.rolname)
  FROM talvik.sites s JOIN pg_catalog.pg_roles r ON r.rolname = s.login_role
 WHERE r.rolconnlimit = -1;
