-- Directory schema: the store of the Directory service and its web front end.
--
-- Runs on a freshly created "MorvantaDirectory" database as one text in one
-- execution, so a failure anywhere leaves none of it behind. Every object is
-- dropped before it is made, which lets the script run again, but dropping the
-- schemas drops their data with them.
--
-- Changes are announced on the channel "DbChangeChannel" (mixed case: listeners
-- must quote it). A rule adds its NOTIFY to every statement of its kind, also to
-- one that touches no row; the statement triggers fire once per statement; the
-- server folds identical notifications of one transaction into one.

DROP EXTENSION IF EXISTS "uuid-ossp" CASCADE;
CREATE EXTENSION "uuid-ossp";

DROP SCHEMA IF EXISTS "DirectoryLogs" CASCADE;
CREATE SCHEMA "DirectoryLogs";
DROP SCHEMA IF EXISTS "DirectoryPrivate" CASCADE;
CREATE SCHEMA "DirectoryPrivate";
DROP SCHEMA IF EXISTS "Directory" CASCADE;
CREATE SCHEMA "Directory";

-- --- Trigger functions -------------------------------------------------------------

-- The payload is the trigger's first argument (NOTIFY itself takes only a constant).
DROP FUNCTION IF EXISTS "DirectoryPrivate".triggerProcedure() CASCADE;
CREATE OR REPLACE FUNCTION "DirectoryPrivate".triggerProcedure() RETURNS trigger AS $$
BEGIN
  PERFORM pg_notify('DbChangeChannel', TG_ARGV[0]);
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- A change is a difference between two non-null values: a comparison with a null
-- is null, which IF takes as false, so changes from or to null are not logged.
DROP FUNCTION IF EXISTS "DirectoryPrivate".triggerLogUsersProcedure() CASCADE;
CREATE OR REPLACE FUNCTION "DirectoryPrivate".triggerLogUsersProcedure() RETURNS trigger AS $$
DECLARE
  lChanges TEXT := '';
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('Users', 'create user ' || NEW.login);
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('Users', 'delete user ' || OLD.login);
  ELSIF TG_OP = 'UPDATE' THEN
    IF OLD.enabled <> NEW.enabled THEN
      IF NEW.enabled THEN
        lChanges := lChanges || ', enabled';
      ELSE
        lChanges := lChanges || ', disabled';
      END IF;
    END IF;
    IF OLD.login <> NEW.login THEN
      lChanges := lChanges || ', renamed to ' || NEW.login;
    END IF;
    IF OLD.passwordhash <> NEW.passwordhash THEN
      lChanges := lChanges || ', passwordchanged';
    END IF;
    IF lChanges <> '' THEN
      INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
        VALUES ('Users', OLD.login || lChanges);
    END IF;
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "DirectoryPrivate".triggerLogGroupsProcedure() CASCADE;
CREATE OR REPLACE FUNCTION "DirectoryPrivate".triggerLogGroupsProcedure() RETURNS trigger AS $$
DECLARE
  lChanges TEXT := '';
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('Groups', 'create group ' || NEW.groupname);
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('Groups', 'delete group ' || OLD.groupname);
  ELSIF TG_OP = 'UPDATE' THEN
    IF OLD.groupname <> NEW.groupname THEN
      lChanges := lChanges || ', renamed to ' || NEW.groupname;
    END IF;
    IF OLD.groupfeatures <> NEW.groupfeatures THEN
      lChanges := lChanges || ', features changed from ' || OLD.groupfeatures::text
                  || ' to ' || NEW.groupfeatures::text;
    END IF;
    IF lChanges <> '' THEN
      INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
        VALUES ('Groups', OLD.groupname || lChanges);
    END IF;
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- A membership that goes with its user or group (the cascade runs after the user
-- or group row is gone) finds no name and writes nothing.
DROP FUNCTION IF EXISTS "DirectoryPrivate".triggerLogGroupsUsersProcedure() CASCADE;
CREATE OR REPLACE FUNCTION "DirectoryPrivate".triggerLogGroupsUsersProcedure() RETURNS trigger AS $$
DECLARE
  lUserId BIGINT;
  lGroupId BIGINT;
  lLogin TEXT;
  lGroupName TEXT;
BEGIN
  IF TG_OP = 'INSERT' THEN
    lUserId := NEW.userid;
    lGroupId := NEW.groupid;
  ELSE
    lUserId := OLD.userid;
    lGroupId := OLD.groupid;
  END IF;
  SELECT login INTO lLogin FROM "DirectoryPrivate"."Users" WHERE userid = lUserId;
  SELECT groupname INTO lGroupName FROM "DirectoryPrivate"."Groups" WHERE groupid = lGroupId;
  IF lLogin IS NULL OR lGroupName IS NULL THEN
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('GroupsUsers', 'add user ''' || lLogin || ''' to group ''' || lGroupName || '''');
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO "DirectoryLogs"."DirectoryChangesLog" (action, informations)
      VALUES ('GroupsUsers', 'remove user ''' || lLogin || ''' from group ''' || lGroupName || '''');
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

-- --- Logs --------------------------------------------------------------------------

CREATE TABLE "DirectoryLogs"."UserAccessLog" (
  entryid BIGSERIAL NOT NULL,
  ts timestamp NOT NULL DEFAULT now(),
  infojson json NOT NULL
);

CREATE TABLE "DirectoryLogs"."ProxyAuthRequestLog" (
  entryid BIGSERIAL NOT NULL,
  ts timestamp NOT NULL DEFAULT now(),
  requesttype TEXT NOT NULL,
  requestresult TEXT NOT NULL,
  proxyaddress TEXT NOT NULL,
  informations TEXT NOT NULL DEFAULT ''
);

CREATE TABLE "DirectoryLogs"."DirectoryChangesLog" (
  entryid BIGSERIAL NOT NULL,
  ts timestamp NOT NULL DEFAULT now(),
  action TEXT NOT NULL,
  informations TEXT NOT NULL
);

CREATE TABLE "DirectoryLogs"."PerfMonitor" (
  statname TEXT NOT NULL PRIMARY KEY,
  csvvalue TEXT NOT NULL DEFAULT ''
);

-- --- Users and groups --------------------------------------------------------------

CREATE TABLE "DirectoryPrivate"."Users" (
  userid BIGSERIAL NOT NULL PRIMARY KEY,
  login TEXT NOT NULL UNIQUE,
  passwordhash BYTEA DEFAULT NULL,
  email TEXT NOT NULL DEFAULT '',
  enabled BOOLEAN NOT NULL DEFAULT FALSE,
  updatepasswordonnextlogin BOOLEAN NOT NULL DEFAULT FALSE,
  onlinesince TIMESTAMP WITH TIME ZONE,
  connectedtodbid BIGINT NOT NULL DEFAULT 0,
  CONSTRAINT "Users_passwordlen_check" CHECK (length(passwordhash) = 20),
  CONSTRAINT "Users_login_check" CHECK (login SIMILAR TO '[a-zA-Z0-9_\-\. ]+')
);
DROP TRIGGER IF EXISTS "Users" ON "DirectoryPrivate"."Users";
CREATE TRIGGER "Users"
  AFTER INSERT OR DELETE OR UPDATE OF login, passwordhash, enabled, updatepasswordonnextlogin
  ON "DirectoryPrivate"."Users"
  FOR EACH STATEMENT EXECUTE PROCEDURE "DirectoryPrivate".triggerProcedure('Usr');
DROP TRIGGER IF EXISTS "Users_log" ON "DirectoryPrivate"."Users";
CREATE TRIGGER "Users_log"
  AFTER INSERT OR DELETE OR UPDATE OF login, passwordhash, enabled
  ON "DirectoryPrivate"."Users"
  FOR EACH ROW EXECUTE PROCEDURE "DirectoryPrivate".triggerLogUsersProcedure();

CREATE TABLE "DirectoryPrivate"."Groups" (
  groupid BIGSERIAL NOT NULL PRIMARY KEY,
  groupuuid TEXT NOT NULL UNIQUE DEFAULT replace(uuid_generate_v4()::text, '-', ''),
  groupname TEXT NOT NULL UNIQUE,
  groupfeatures TEXT[] NOT NULL,
  CONSTRAINT "Groups_groupname_check" CHECK (length(groupname) >= 1),
  CONSTRAINT "Groups_groupname_char_check" CHECK (groupname SIMILAR TO '[a-zA-Z0-9_\-\. ]+')
);
CREATE RULE "GroupsChange_insert" AS ON INSERT TO "DirectoryPrivate"."Groups"
  DO ALSO NOTIFY "DbChangeChannel", 'I_Grp';
CREATE RULE "GroupsChange_update" AS ON UPDATE TO "DirectoryPrivate"."Groups"
  DO ALSO NOTIFY "DbChangeChannel", 'U_Grp';
CREATE RULE "GroupsChange_delete" AS ON DELETE TO "DirectoryPrivate"."Groups"
  DO ALSO NOTIFY "DbChangeChannel", 'D_Grp';
DROP TRIGGER IF EXISTS "Groups_log" ON "DirectoryPrivate"."Groups";
CREATE TRIGGER "Groups_log"
  AFTER INSERT OR DELETE OR UPDATE OF groupname, groupfeatures
  ON "DirectoryPrivate"."Groups"
  FOR EACH ROW EXECUTE PROCEDURE "DirectoryPrivate".triggerLogGroupsProcedure();

CREATE TABLE "DirectoryPrivate"."GroupsUsers" (
  groupid BIGINT NOT NULL,
  userid BIGINT NOT NULL,
  CONSTRAINT "GroupsUsers_grpuser_check" UNIQUE (groupid, userid),
  CONSTRAINT "GroupsUsers_grpid_fkey" FOREIGN KEY (groupid)
    REFERENCES "DirectoryPrivate"."Groups" (groupid) ON DELETE CASCADE,
  CONSTRAINT "GroupsUsers_userid_fkey" FOREIGN KEY (userid)
    REFERENCES "DirectoryPrivate"."Users" (userid) ON DELETE CASCADE
);
CREATE RULE "GroupsUsersChange_insert" AS ON INSERT TO "DirectoryPrivate"."GroupsUsers"
  DO ALSO NOTIFY "DbChangeChannel", 'I_GrpUsr';
CREATE RULE "GroupsUsersChange_update" AS ON UPDATE TO "DirectoryPrivate"."GroupsUsers"
  DO ALSO NOTIFY "DbChangeChannel", 'U_GrpUsr';
CREATE RULE "GroupsUsersChange_delete" AS ON DELETE TO "DirectoryPrivate"."GroupsUsers"
  DO ALSO NOTIFY "DbChangeChannel", 'D_GrpUsr';
DROP TRIGGER IF EXISTS "GroupsUsers_log" ON "DirectoryPrivate"."GroupsUsers";
CREATE TRIGGER "GroupsUsers_log"
  AFTER INSERT OR DELETE
  ON "DirectoryPrivate"."GroupsUsers"
  FOR EACH ROW EXECUTE PROCEDURE "DirectoryPrivate".triggerLogGroupsUsersProcedure();

-- --- Proxies and what they hold ----------------------------------------------------

-- The front end sets url .. acceptusers; the Directory service keeps the rest from
-- what it reads of each proxy, and those changes announce nothing.
CREATE TABLE "DirectoryPrivate"."Proxies" (
  proxyid BIGSERIAL NOT NULL PRIMARY KEY,
  url TEXT NOT NULL,
  portpg INTEGER NOT NULL,
  portcouch INTEGER NOT NULL DEFAULT 0,
  porthttp INTEGER NOT NULL DEFAULT 0,
  portelasticsearch INTEGER NOT NULL DEFAULT 0,
  login TEXT NOT NULL,
  passwordciphered BYTEA NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  acceptusers BOOLEAN NOT NULL DEFAULT TRUE,
  proxyrole INTEGER NOT NULL DEFAULT 0,
  daemondbversion TEXT NOT NULL DEFAULT '',
  daemonversion TEXT NOT NULL DEFAULT '',
  pgserverversion TEXT NOT NULL DEFAULT '',
  httpserverversion TEXT NOT NULL DEFAULT '',
  couchserverversion TEXT NOT NULL DEFAULT '',
  elasticserverversion TEXT NOT NULL DEFAULT '',
  fileserverpath TEXT NOT NULL DEFAULT '/',
  couchserverpath TEXT NOT NULL DEFAULT '/',
  elasticsearchserverpath TEXT NOT NULL DEFAULT '/',
  isdaemonrunning BOOLEAN NOT NULL DEFAULT FALSE,
  isonline BOOLEAN NOT NULL DEFAULT FALSE,
  isloginvalid BOOLEAN NOT NULL DEFAULT FALSE,
  ishttponline BOOLEAN NOT NULL DEFAULT FALSE,
  iscouchonline BOOLEAN NOT NULL DEFAULT FALSE,
  isallversionvalid BOOLEAN NOT NULL DEFAULT FALSE,
  logerrorlevel INTEGER NOT NULL DEFAULT 0,
  iselasticonline BOOLEAN NOT NULL DEFAULT FALSE,
  userconnectedcount INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT "Proxies_urlport_check" UNIQUE (url, portpg),
  CONSTRAINT "Proxies_urllength" CHECK (length(url) >= 1),
  CONSTRAINT "Proxies_loginlength_check" CHECK (length(login) >= 1)
);
DROP TRIGGER IF EXISTS "Proxies" ON "DirectoryPrivate"."Proxies";
CREATE TRIGGER "Proxies"
  AFTER INSERT OR DELETE
     OR UPDATE OF url, portpg, portcouch, porthttp, portelasticsearch, login, passwordciphered, acceptusers
  ON "DirectoryPrivate"."Proxies"
  FOR EACH STATEMENT EXECUTE PROCEDURE "DirectoryPrivate".triggerProcedure('Prox');

CREATE TABLE "DirectoryPrivate"."Events" (
  eventid BIGSERIAL NOT NULL PRIMARY KEY,
  eventdata TEXT NOT NULL,
  CONSTRAINT "Events_datalength" CHECK (length(eventdata) >= 1)
);
CREATE RULE "Events_insert" AS ON INSERT TO "DirectoryPrivate"."Events"
  DO ALSO NOTIFY "DbChangeChannel", 'I_Evt';

CREATE TABLE "DirectoryPrivate"."ClientMessages" (
  msgid BIGSERIAL NOT NULL PRIMARY KEY,
  json JSON NOT NULL DEFAULT '{}'::json,
  validfromts TIMESTAMP WITH TIME ZONE DEFAULT NULL,
  validuntilts TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT now() + '12h'::interval
);
CREATE RULE "ClientMessages_insert" AS ON INSERT TO "DirectoryPrivate"."ClientMessages"
  DO ALSO NOTIFY "DbChangeChannel", 'I_Msg';

CREATE TABLE "DirectoryPrivate"."GenerationProjects" (
  proxyid BIGINT NOT NULL,
  projectid TEXT NOT NULL,
  projectstatus INTEGER NOT NULL DEFAULT 0,
  projectstatusjsonb64 TEXT NOT NULL DEFAULT '',
  properties TEXT NOT NULL DEFAULT '',
  lasterrormsg TEXT NOT NULL DEFAULT '',
  CONSTRAINT "GenerationProjects_proxyid_fkey" FOREIGN KEY (proxyid)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE,
  CONSTRAINT "GenerationProjects_unique" UNIQUE (proxyid, projectid)
);

CREATE TABLE "DirectoryPrivate"."ProxySources" (
  sourceid BIGSERIAL NOT NULL PRIMARY KEY,
  proxyid BIGINT NOT NULL,
  proxysourceid BIGINT NOT NULL,
  projectid TEXT NOT NULL,
  CONSTRAINT "ProxySources_proxyidproxysourceidprojectid_check" UNIQUE (proxyid, proxysourceid, projectid),
  CONSTRAINT "ProxySources_proxyidproxysourceid_check" CHECK (proxysourceid != proxyid),
  CONSTRAINT "ProxySources_projectidlength" CHECK (length(projectid) >= 1),
  CONSTRAINT "ProxySources_proxyid_fkey" FOREIGN KEY (proxyid)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE,
  CONSTRAINT "ProxySources_proxysourceid_fkey" FOREIGN KEY (proxysourceid)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE
);
CREATE RULE "ProxySources_insert" AS ON INSERT TO "DirectoryPrivate"."ProxySources"
  DO ALSO NOTIFY "DbChangeChannel", 'I_ProxSrc';
CREATE RULE "ProxySources_update" AS ON UPDATE TO "DirectoryPrivate"."ProxySources"
  DO ALSO NOTIFY "DbChangeChannel", 'U_ProxSrc';
CREATE RULE "ProxySources_delete" AS ON DELETE TO "DirectoryPrivate"."ProxySources"
  DO ALSO NOTIFY "DbChangeChannel", 'D_ProxSrc';

CREATE TABLE "DirectoryPrivate"."AssetLinks" (
  proxyidA BIGINT NOT NULL,
  proxyidB BIGINT NOT NULL,
  CONSTRAINT "AssetLinks_proxyid_check" CHECK (proxyidA != proxyidB),
  CONSTRAINT "AssetLinks_proxyid_fkey" FOREIGN KEY (proxyidA)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE,
  CONSTRAINT "AssetLinks_proxysourceid_fkey" FOREIGN KEY (proxyidB)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE
);

-- The key of a link whatever its direction; IMMUTABLE, as an index expression must be.
DROP FUNCTION IF EXISTS "DirectoryPrivate".get_asset_idx(bigint, bigint) CASCADE;
CREATE OR REPLACE FUNCTION "DirectoryPrivate".get_asset_idx(pA bigint, pB bigint) RETURNS bigint[] AS $$
BEGIN
  IF pA < pB THEN
    RETURN ARRAY[pA, pB];
  END IF;
  RETURN ARRAY[pB, pA];
END;
$$ LANGUAGE plpgsql IMMUTABLE;

CREATE UNIQUE INDEX asset_idx ON "DirectoryPrivate"."AssetLinks" ("DirectoryPrivate".get_asset_idx(proxyidA, proxyidB));
CREATE RULE "AssetLinks_insert" AS ON INSERT TO "DirectoryPrivate"."AssetLinks"
  DO ALSO NOTIFY "DbChangeChannel", 'I_AssetLinks';
CREATE RULE "AssetLinks_update" AS ON UPDATE TO "DirectoryPrivate"."AssetLinks"
  DO ALSO NOTIFY "DbChangeChannel", 'U_AssetLinks';
CREATE RULE "AssetLinks_delete" AS ON DELETE TO "DirectoryPrivate"."AssetLinks"
  DO ALSO NOTIFY "DbChangeChannel", 'D_AssetLinks';

CREATE TABLE "DirectoryPrivate"."ProxyBuilds" (
  dbid BIGSERIAL NOT NULL PRIMARY KEY,
  proxyid BIGINT NOT NULL,
  buildid TEXT NOT NULL,
  projectid TEXT NOT NULL,
  builddbcommentlight TEXT NOT NULL,
  builddbcommentzip BYTEA NOT NULL,
  status INTEGER NOT NULL,
  statustimestamp TEXT NOT NULL DEFAULT '',
  packstatus INTEGER NOT NULL,
  errorlog TEXT NOT NULL,
  buildversion TEXT NOT NULL DEFAULT '',
  CONSTRAINT "ProxyBuilds_proxyid_fkey" FOREIGN KEY (proxyid)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE,
  CONSTRAINT "ProxyBuilds_unique_check" UNIQUE (proxyid, buildid)
);
CREATE RULE "ProxyBuilds_insert" AS ON INSERT TO "DirectoryPrivate"."ProxyBuilds"
  DO ALSO NOTIFY "DbChangeChannel", 'I_ProxBu';
CREATE RULE "ProxyBuilds_update" AS ON UPDATE TO "DirectoryPrivate"."ProxyBuilds"
  DO ALSO NOTIFY "DbChangeChannel", 'U_ProxBu';
CREATE RULE "ProxyBuilds_delete" AS ON DELETE TO "DirectoryPrivate"."ProxyBuilds"
  DO ALSO NOTIFY "DbChangeChannel", 'D_ProxBu';

CREATE TABLE "DirectoryPrivate"."ProxyCouchDbsInfo" (
  cdbid BIGSERIAL NOT NULL PRIMARY KEY,
  proxyid BIGINT NOT NULL,
  dbname TEXT NOT NULL,
  projectid TEXT NOT NULL,
  isassetdb BOOLEAN NOT NULL,
  isdbavailable BOOLEAN NOT NULL,
  isindexavailable BOOLEAN NOT NULL,
  CONSTRAINT "ProxyCouchDbsInfo_proxyid_fkey" FOREIGN KEY (proxyid)
    REFERENCES "DirectoryPrivate"."Proxies" (proxyid) ON DELETE CASCADE,
  CONSTRAINT "ProxyCouchDbsInfo_unique_check" UNIQUE (proxyid, dbname)
);
CREATE RULE "ProxyCouchDbsInfo_insert" AS ON INSERT TO "DirectoryPrivate"."ProxyCouchDbsInfo"
  DO ALSO NOTIFY "DbChangeChannel", 'I_ProxCdb';
CREATE RULE "ProxyCouchDbsInfo_update" AS ON UPDATE TO "DirectoryPrivate"."ProxyCouchDbsInfo"
  DO ALSO NOTIFY "DbChangeChannel", 'U_ProxCdb';
CREATE RULE "ProxyCouchDbsInfo_delete" AS ON DELETE TO "DirectoryPrivate"."ProxyCouchDbsInfo"
  DO ALSO NOTIFY "DbChangeChannel", 'D_ProxCdb';

-- A project id needs no row anywhere else.
CREATE TABLE "DirectoryPrivate"."GroupsProjectId" (
  groupid BIGINT NOT NULL,
  projectid TEXT NOT NULL,
  CONSTRAINT "GroupsProjectId_unique_check" UNIQUE (groupid, projectid),
  CONSTRAINT "GroupsProjectId_grpid_fkey" FOREIGN KEY (groupid)
    REFERENCES "DirectoryPrivate"."Groups" (groupid) ON DELETE CASCADE
);
CREATE RULE "GroupsProjectId_insert" AS ON INSERT TO "DirectoryPrivate"."GroupsProjectId"
  DO ALSO NOTIFY "DbChangeChannel", 'I_GrpPrj';
CREATE RULE "GroupsProjectId_update" AS ON UPDATE TO "DirectoryPrivate"."GroupsProjectId"
  DO ALSO NOTIFY "DbChangeChannel", 'U_GrpPrj';
CREATE RULE "GroupsProjectId_delete" AS ON DELETE TO "DirectoryPrivate"."GroupsProjectId"
  DO ALSO NOTIFY "DbChangeChannel", 'D_GrpPrj';

CREATE TABLE "DirectoryPrivate"."DaemonInfo" (
  keyid INTEGER NOT NULL DEFAULT 1 PRIMARY KEY,
  starttick timestamp NOT NULL,
  lasttick timestamp NOT NULL,
  daemonprocessuuid TEXT NOT NULL,
  daemonversion TEXT NOT NULL DEFAULT '',
  logerrorlevel INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT "DaemonInfo_singlerow" CHECK (keyid = 1)
);

-- --- The Directory's own tables ----------------------------------------------------

CREATE TABLE "Directory"."Settings" (
  propname TEXT NOT NULL PRIMARY KEY,
  propvalue TEXT NOT NULL
);

CREATE TABLE "Directory"."UsersResetPwd" (
  userid BIGINT NOT NULL PRIMARY KEY,
  expirationdate BIGINT NOT NULL,
  resetid TEXT NOT NULL,
  isactivation BOOLEAN NOT NULL DEFAULT FALSE,
  CONSTRAINT "UsersResetPwd_userid_fkey" FOREIGN KEY (userid)
    REFERENCES "DirectoryPrivate"."Users" (userid) ON DELETE CASCADE
);

-- The password is the unsalted SHA-1 digest as 40 lower-case hex digits: the form
-- the web front end checks against.
CREATE TABLE "Directory"."FrontEndUsers" (
  login TEXT NOT NULL PRIMARY KEY,
  password TEXT DEFAULT NULL,
  CONSTRAINT "FrontEndUsers_passwordlen_check" CHECK (length(password) = 40),
  CONSTRAINT "FrontEndUsers_login_check" CHECK (login SIMILAR TO '[a-zA-Z0-9_\-]+')
);

-- --- Views -------------------------------------------------------------------------

-- onlinesince follows the session's DateStyle for the date and TimeZone for both parts.
DROP VIEW IF EXISTS "Directory"."UsersWithGrps";
CREATE VIEW "Directory"."UsersWithGrps" AS
  SELECT u.userid, u.login, u.email, u.enabled, u.updatepasswordonnextlogin,
         CASE WHEN u.onlinesince IS NULL THEN NULL
              ELSE u.onlinesince::date::text || ' ' || to_char(u.onlinesince, 'HH24:MI')
         END AS onlinesince,
         ARRAY(SELECT DISTINCT gu.groupid FROM "DirectoryPrivate"."GroupsUsers" gu
                WHERE gu.userid = u.userid ORDER BY gu.groupid) AS grps
    FROM "DirectoryPrivate"."Users" u;

DROP VIEW IF EXISTS "Directory"."Groups";
CREATE VIEW "Directory"."Groups" AS
  SELECT g.groupid, g.groupuuid, g.groupname, g.groupfeatures
    FROM "DirectoryPrivate"."Groups" g;

-- The "projectcomment" of a JSON text; NULL for an empty text and for one that is not
-- JSON (or whose value cannot be read), so that one bad row cannot fail the whole
-- "Projects" view the front end lists its projects from.
CREATE OR REPLACE FUNCTION "DirectoryPrivate".get_project_comment(pjson text) RETURNS text AS $$
BEGIN
  RETURN pjson::json ->> 'projectcomment';
EXCEPTION WHEN data_exception THEN
  RETURN NULL;
END;
$$ LANGUAGE plpgsql IMMUTABLE;

-- Each pairing of a project's build rows with its generation-project rows offers the
-- generation project's comment, else the build's; the first one offered (generation
-- proxies, then builds, in id order) is the project's.
DROP VIEW IF EXISTS "Directory"."Projects";
CREATE VIEW "Directory"."Projects" AS
  SELECT p.projectid, p.projectcomment
    FROM (SELECT COALESCE(b.projectid, g.projectid) AS projectid,
                 COALESCE((array_agg(COALESCE(g.comment, b.comment) ORDER BY g.proxyid, b.dbid)
                             FILTER (WHERE COALESCE(g.comment, b.comment) IS NOT NULL))[1],
                          'n/a') AS projectcomment
            FROM (SELECT dbid, projectid,
                         "DirectoryPrivate".get_project_comment(builddbcommentlight) AS comment
                    FROM "DirectoryPrivate"."ProxyBuilds") b
            FULL OUTER JOIN
                 (SELECT proxyid, projectid,
                         "DirectoryPrivate".get_project_comment(properties) AS comment
                    FROM "DirectoryPrivate"."GenerationProjects") g
              ON b.projectid = g.projectid
           GROUP BY COALESCE(b.projectid, g.projectid)) p
   ORDER BY p.projectcomment;

-- The ciphered password and logerrorlevel are left out.
DROP VIEW IF EXISTS "Directory"."Proxies";
CREATE VIEW "Directory"."Proxies" AS
  SELECT p.proxyid, p.url, p.portpg, p.portcouch, p.porthttp, p.portelasticsearch, p.login, p.label,
         p.acceptusers, p.fileserverpath, p.couchserverpath, p.elasticsearchserverpath, p.proxyrole,
         p.daemondbversion, p.daemonversion, p.pgserverversion, p.httpserverversion, p.couchserverversion,
         p.elasticserverversion, p.isdaemonrunning, p.isonline, p.isloginvalid, p.ishttponline,
         p.iscouchonline, p.isallversionvalid, p.iselasticonline, p.userconnectedcount,
         ARRAY(SELECT b.dbid FROM "DirectoryPrivate"."ProxyBuilds" b
                WHERE b.proxyid = p.proxyid AND b.status = 5 ORDER BY b.dbid) AS dblist,
         ARRAY(SELECT s.proxysourceid FROM "DirectoryPrivate"."ProxySources" s
                WHERE s.proxyid = p.proxyid ORDER BY s.sourceid) AS srcproxyid,
         ARRAY(SELECT s.projectid FROM "DirectoryPrivate"."ProxySources" s
                WHERE s.proxyid = p.proxyid ORDER BY s.sourceid) AS srcprojectid
    FROM "DirectoryPrivate"."Proxies" p;

-- The comment without its 32-bit length field: the bare zlib stream, in hex.
DROP VIEW IF EXISTS "Directory"."Databases";
CREATE VIEW "Directory"."Databases" AS
  SELECT b.dbid, b.projectid,
         substr(encode(b.builddbcommentzip, 'hex'), 9) AS builddbcommentziphexencoded,
         ARRAY(SELECT gp.groupid FROM "DirectoryPrivate"."GroupsProjectId" gp
                WHERE gp.projectid = b.projectid ORDER BY gp.groupid) AS grps
    FROM "DirectoryPrivate"."ProxyBuilds" b
   WHERE b.status = 5;

-- The front end relies on the two empty forms as they are: a proxy without a source
-- link gets one null in each source list (the outer join's empty side), one without
-- an asset link a null list (an aggregate over no row).
DROP VIEW IF EXISTS "Directory"."AssetLinks";
CREATE VIEW "Directory"."AssetLinks" AS
  WITH sourcelinks AS (
         SELECT proxyid AS fromid, proxysourceid AS toid FROM "DirectoryPrivate"."ProxySources"
         UNION
         SELECT proxysourceid, proxyid FROM "DirectoryPrivate"."ProxySources"),
       assetlinks AS (
         SELECT proxyidA AS fromid, proxyidB AS toid FROM "DirectoryPrivate"."AssetLinks"
         UNION
         SELECT proxyidB, proxyidA FROM "DirectoryPrivate"."AssetLinks")
  SELECT p.proxyid, p.label AS proxylabel, p.proxyrole, p.isdaemonrunning, p.isonline, p.isloginvalid,
         p.ishttponline, p.iscouchonline, p.isallversionvalid, p.iselasticonline,
         array_agg(s.toid ORDER BY s.toid) AS proxyprojectidlist,
         array_agg(q.label ORDER BY s.toid) AS proxyprojectlabellist,
         (SELECT array_agg(a.toid ORDER BY a.toid) FROM assetlinks a
           WHERE a.fromid = p.proxyid) AS proxyassetidlist,
         (SELECT array_agg(r.label ORDER BY a.toid) FROM assetlinks a
            JOIN "DirectoryPrivate"."Proxies" r ON r.proxyid = a.toid
           WHERE a.fromid = p.proxyid) AS proxyassetslabellist
    FROM "DirectoryPrivate"."Proxies" p
    LEFT JOIN sourcelinks s ON s.fromid = p.proxyid
    LEFT JOIN "DirectoryPrivate"."Proxies" q ON q.proxyid = s.toid
   GROUP BY p.proxyid
   ORDER BY p.proxyid;

-- --- Functions of the front end and the Directory service --------------------------

DROP FUNCTION IF EXISTS "Directory".proxies_setAcceptUsers(bigint, boolean);
CREATE OR REPLACE FUNCTION "Directory".proxies_setAcceptUsers(pproxyid bigint, pactive boolean)
  RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Proxies" SET acceptusers = pactive WHERE proxyid = pproxyid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_create(text, text, bytea);
CREATE OR REPLACE FUNCTION "Directory".users_create(plogin text, pemail text, ppasswordhash bytea)
  RETURNS BIGINT AS $$
DECLARE
  lUserId BIGINT;
BEGIN
  INSERT INTO "DirectoryPrivate"."Users" (login, passwordhash, email, updatepasswordonnextlogin)
    VALUES (plogin, ppasswordhash, pemail, TRUE)
    RETURNING userid INTO lUserId;
  RETURN lUserId;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_remove(bigint);
CREATE OR REPLACE FUNCTION "Directory".users_remove(puserid bigint) RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."Users" WHERE userid = puserid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_isUserExist(text);
CREATE OR REPLACE FUNCTION "Directory".users_isUserExist(pusername text) RETURNS BOOLEAN AS $$
BEGIN
  RETURN EXISTS (SELECT 1 FROM "DirectoryPrivate"."Users" WHERE login = pusername);
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_rename(bigint, text);
CREATE OR REPLACE FUNCTION "Directory".users_rename(puserid bigint, newlogin text) RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Users" SET login = newlogin WHERE userid = puserid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_changeMail(bigint, text);
CREATE OR REPLACE FUNCTION "Directory".users_changeMail(puserid bigint, newMail text) RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Users" SET email = newMail WHERE userid = puserid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_changepwd(bigint, bytea);
CREATE OR REPLACE FUNCTION "Directory".users_changepwd(puserid bigint, newpwdhash bytea) RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Users" SET passwordhash = newpwdhash, updatepasswordonnextlogin = TRUE
   WHERE userid = puserid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_updatepwd(bigint, bytea, boolean);
CREATE OR REPLACE FUNCTION "Directory".users_updatepwd(puserid bigint, pnewpwdhash bytea,
                                                       pupdatepassonlogin boolean) RETURNS BOOLEAN AS $$
DECLARE
  lCount INTEGER;
BEGIN
  UPDATE "DirectoryPrivate"."Users" SET passwordhash = pnewpwdhash, updatepasswordonnextlogin = pupdatepassonlogin
   WHERE userid = puserid;
  GET DIAGNOSTICS lCount = ROW_COUNT;
  RETURN lCount = 1;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".users_setenable(bigint, boolean);
CREATE OR REPLACE FUNCTION "Directory".users_setenable(puserid bigint, pisenable boolean) RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Users" SET enabled = pisenable WHERE userid = puserid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

-- -1 when the login exists and pForce is not set; otherwise the number of pTeams
-- names that matched a group (each group joined once).
DROP FUNCTION IF EXISTS "Directory".users_setData(text, bytea, boolean, boolean, text[], boolean);
CREATE OR REPLACE FUNCTION "Directory".users_setData(plogin text, ppasswordhash bytea, pEnabled boolean,
                                                     pUpdatePassword boolean, pTeams text [], pForce boolean)
  RETURNS int AS $$
DECLARE
  lUserId BIGINT;
  lCount INTEGER;
BEGIN
  SELECT userid INTO lUserId FROM "DirectoryPrivate"."Users" WHERE login = plogin;
  IF lUserId IS NOT NULL THEN
    IF pForce IS NOT TRUE THEN
      RETURN -1;
    END IF;
    DELETE FROM "DirectoryPrivate"."GroupsUsers" WHERE userid = lUserId;
    DELETE FROM "DirectoryPrivate"."Users" WHERE userid = lUserId;
  END IF;
  INSERT INTO "DirectoryPrivate"."Users" (login, passwordhash, enabled, updatepasswordonnextlogin)
    VALUES (plogin, ppasswordhash, pEnabled, pUpdatePassword)
    RETURNING userid INTO lUserId;
  INSERT INTO "DirectoryPrivate"."GroupsUsers" (groupid, userid)
    SELECT g.groupid, lUserId FROM "DirectoryPrivate"."Groups" g WHERE g.groupname = ANY (pTeams);
  GET DIAGNOSTICS lCount = ROW_COUNT;
  RETURN lCount;
END;
$$ LANGUAGE plpgsql;

-- ronlineusers is null when there is no proxy.
DROP FUNCTION IF EXISTS "Directory".users_getuserstats();
CREATE OR REPLACE FUNCTION "Directory".users_getuserstats()
  RETURNS TABLE (ractiveusercount integer, rusercount integer, ronlineusers integer) AS $$
BEGIN
  RETURN QUERY
    SELECT (SELECT count(*) FROM "DirectoryPrivate"."Users" u WHERE u.enabled)::integer,
           (SELECT count(*) FROM "DirectoryPrivate"."Users")::integer,
           (SELECT sum(p.userconnectedcount) FROM "DirectoryPrivate"."Proxies" p)::integer;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groups_create(text);
CREATE OR REPLACE FUNCTION "Directory".groups_create(pgrpname text) RETURNS BIGINT AS $$
DECLARE
  lGroupId BIGINT;
BEGIN
  INSERT INTO "DirectoryPrivate"."Groups" (groupname, groupfeatures) VALUES (pgrpname, '{}')
    RETURNING groupid INTO lGroupId;
  RETURN lGroupId;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groups_remove(bigint);
CREATE OR REPLACE FUNCTION "Directory".groups_remove(pgrpid bigint) RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."Groups" WHERE groupid = pgrpid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groups_setfeatures(bigint, text[]);
CREATE OR REPLACE FUNCTION "Directory".groups_setfeatures(pgrpid bigint, features text[]) RETURNS BOOLEAN AS $$
BEGIN
  UPDATE "DirectoryPrivate"."Groups" SET groupfeatures = features WHERE groupid = pgrpid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groupsusers_addtogroup(bigint, bigint);
CREATE OR REPLACE FUNCTION "Directory".groupsusers_addtogroup(puserid bigint, pgrpid bigint) RETURNS BOOLEAN AS $$
BEGIN
  INSERT INTO "DirectoryPrivate"."GroupsUsers" (groupid, userid) VALUES (pgrpid, puserid);
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groupsusers_removefromgroup(bigint, bigint);
CREATE OR REPLACE FUNCTION "Directory".groupsusers_removefromgroup(puserid bigint, pgrpid bigint)
  RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."GroupsUsers" WHERE userid = puserid AND groupid = pgrpid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

-- A null array clears the memberships and adds none.
DROP FUNCTION IF EXISTS "Directory".groupsusers_setgroups(bigint, bigint[]);
CREATE OR REPLACE FUNCTION "Directory".groupsusers_setgroups(puserid bigint, pgrpids bigint[]) RETURNS BOOLEAN AS $$
DECLARE
  lGroupId BIGINT;
BEGIN
  DELETE FROM "DirectoryPrivate"."GroupsUsers" WHERE userid = puserid;
  IF pgrpids IS NOT NULL THEN
    FOREACH lGroupId IN ARRAY pgrpids LOOP
      PERFORM "Directory".groupsusers_addtogroup(puserid, lGroupId);
    END LOOP;
  END IF;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groupsprojects_addtogroup(text, bigint);
CREATE OR REPLACE FUNCTION "Directory".groupsprojects_addtogroup(pProjectId text, pgrpid bigint) RETURNS BOOLEAN AS $$
BEGIN
  INSERT INTO "DirectoryPrivate"."GroupsProjectId" (groupid, projectid) VALUES (pgrpid, pProjectId);
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".groupsprojects_removefromgroup(text, bigint);
CREATE OR REPLACE FUNCTION "Directory".groupsprojects_removefromgroup(pProjectId text, pgrpid bigint)
  RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."GroupsProjectId" WHERE groupid = pgrpid AND projectid = pProjectId;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

-- A null array clears the project rights and adds none.
DROP FUNCTION IF EXISTS "Directory".groupsprojects_setprojects(bigint, text[]);
CREATE OR REPLACE FUNCTION "Directory".groupsprojects_setprojects(pgrpid bigint, pprojectids text[])
  RETURNS BOOLEAN AS $$
DECLARE
  lProjectId TEXT;
BEGIN
  DELETE FROM "DirectoryPrivate"."GroupsProjectId" WHERE groupid = pgrpid;
  IF pprojectids IS NOT NULL THEN
    FOREACH lProjectId IN ARRAY pprojectids LOOP
      PERFORM "Directory".groupsprojects_addtogroup(lProjectId, pgrpid);
    END LOOP;
  END IF;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".msgs_create(text, integer, integer);
CREATE OR REPLACE FUNCTION "Directory".msgs_create(pjson text, pvalidfromoffsetsec integer,
                                                   pvaliduntiloffsetsec integer) RETURNS BIGINT AS $$
DECLARE
  lMsgId BIGINT;
BEGIN
  INSERT INTO "DirectoryPrivate"."ClientMessages" (json, validfromts, validuntilts)
    VALUES (pjson::json, now() + pvalidfromoffsetsec * interval '1 second',
            now() + pvaliduntiloffsetsec * interval '1 second')
    RETURNING msgid INTO lMsgId;
  RETURN lMsgId;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".msgs_remove(bigint);
CREATE OR REPLACE FUNCTION "Directory".msgs_remove(pmsgid bigint) RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."ClientMessages" WHERE msgid = pmsgid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".proxysources_addsource(bigint, text, bigint);
CREATE OR REPLACE FUNCTION "Directory".proxysources_addsource(pdproxyid bigint, pprojectid text, pproxysrc bigint)
  RETURNS BOOLEAN AS $$
BEGIN
  INSERT INTO "DirectoryPrivate"."ProxySources" (proxyid, projectid, proxysourceid)
    VALUES (pdproxyid, pprojectid, pproxysrc);
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".proxysources_removesource(bigint, bigint, text);
CREATE OR REPLACE FUNCTION "Directory".proxysources_removesource(pproxyid bigint, psourceid bigint,
                                                                 pprojectid text) RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."ProxySources"
   WHERE proxyid = pproxyid AND proxysourceid = psourceid AND projectid = pprojectid;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".assetlinks_createLink(bigint, bigint);
CREATE OR REPLACE FUNCTION "Directory".assetlinks_createLink(pproxyidA bigint, pproxyidB bigint)
  RETURNS BOOLEAN AS $$
BEGIN
  INSERT INTO "DirectoryPrivate"."AssetLinks" (proxyidA, proxyidB) VALUES (pproxyidA, pproxyidB);
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

-- Only the link stored in this direction.
DROP FUNCTION IF EXISTS "Directory".assetlinks_removeLink(bigint, bigint);
CREATE OR REPLACE FUNCTION "Directory".assetlinks_removeLink(pproxyidA bigint, pproxyidB bigint)
  RETURNS BOOLEAN AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."AssetLinks" WHERE proxyidA = pproxyidA AND proxyidB = pproxyidB;
  RETURN TRUE;
END;
$$ LANGUAGE plpgsql;

-- --- Internal functions, settings and client versions ------------------------------

-- Expired messages go; a message whose time has come gets a new msgid (so clients
-- that saw the old numbers take it as new) and becomes valid.
DROP FUNCTION IF EXISTS "DirectoryPrivate".msgs_updateandreturntable();
CREATE OR REPLACE FUNCTION "DirectoryPrivate".msgs_updateandreturntable()
  RETURNS SETOF "DirectoryPrivate"."ClientMessages" AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."ClientMessages" WHERE validuntilts <= now();
  UPDATE "DirectoryPrivate"."ClientMessages"
     SET msgid = nextval('"DirectoryPrivate"."ClientMessages_msgid_seq"'), validfromts = NULL
   WHERE validfromts IS NOT NULL AND validfromts <= now();
  RETURN QUERY SELECT * FROM "DirectoryPrivate"."ClientMessages" WHERE validfromts IS NULL ORDER BY msgid;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "DirectoryPrivate".insert_setting_if_not_exist(text, text);
CREATE OR REPLACE FUNCTION "DirectoryPrivate".insert_setting_if_not_exist(psettingname text, psettingvalue text)
  RETURNS void AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM "Directory"."Settings" WHERE propname = psettingname) THEN
    INSERT INTO "Directory"."Settings" (propname, propvalue) VALUES (psettingname, psettingvalue);
  END IF;
END;
$$ LANGUAGE plpgsql;

-- Polling values in seconds; the validity and refresh values, applied to what the
-- Directory writes into the proxies' administration databases, in minutes.
SELECT "DirectoryPrivate".insert_setting_if_not_exist('proxiesrefreshratesec', '60');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('proxiesconnectiontimeoutsec', '2');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('daemonuuid', replace(uuid_generate_v4()::text, '-', ''));
SELECT "DirectoryPrivate".insert_setting_if_not_exist('rolevalidityminute', '5');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('directoryurlvalidityminute', '1440');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('proxysourcerefreshrateminute', '240');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('proxysourcevalidityminute', '720');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('verbose', '1');
SELECT "DirectoryPrivate".insert_setting_if_not_exist('servername', '');
-- One of "full", "anonymous", "none".
SELECT "DirectoryPrivate".insert_setting_if_not_exist('clienthardwarereportlevel', 'full');

-- No key: register_application_update keeps one row per application and system.
CREATE TABLE "DirectoryPrivate"."ClientVersions" (
  applicationname TEXT NOT NULL DEFAULT '',
  systemname TEXT NOT NULL DEFAULT '',
  softwareversion TEXT NOT NULL DEFAULT '',
  fullsoftwareversion TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT ''
);

DROP FUNCTION IF EXISTS "Directory".register_application_update(text, text, text, text, text);
CREATE OR REPLACE FUNCTION "Directory".register_application_update(papplicationname text, psystemname text,
                                                                   psoftwareversion text, pfullsoftwareversion text,
                                                                   purl text) RETURNS void AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."ClientVersions"
   WHERE applicationname = papplicationname AND systemname = psystemname;
  INSERT INTO "DirectoryPrivate"."ClientVersions" (applicationname, systemname, softwareversion,
                                                   fullsoftwareversion, url)
    VALUES (papplicationname, psystemname, psoftwareversion, pfullsoftwareversion, purl);
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "Directory".unregister_application_update(text, text);
CREATE OR REPLACE FUNCTION "Directory".unregister_application_update(papplicationname text, psystemname text)
  RETURNS void AS $$
BEGIN
  DELETE FROM "DirectoryPrivate"."ClientVersions"
   WHERE applicationname = papplicationname AND systemname = psystemname;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS "ClientVersions" ON "DirectoryPrivate"."ClientVersions";
CREATE TRIGGER "ClientVersions"
  AFTER INSERT OR DELETE
     OR UPDATE OF applicationname, systemname, softwareversion, fullsoftwareversion, url
  ON "DirectoryPrivate"."ClientVersions"
  FOR EACH STATEMENT EXECUTE PROCEDURE "DirectoryPrivate".triggerProcedure('ClV');
