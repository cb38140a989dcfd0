-- Proxy administration schema, configured for the proxy's role.
--
-- Runs once, on a freshly created "MorvantaProxy" database, as one text in one
-- execution: a failure anywhere leaves none of it behind. It starts by dropping
-- what it creates, so it must never be run over a populated database.
--
-- The three role words of the configuration block are filled in by the creator
-- with true or false; no other percent-digit text may appear in this file, as the
-- filling scans all of it.

-- Parent group of the roles made for the Directory's users (cluster-wide: an
-- existing one is kept as it is, also one that a concurrent database creation
-- made between the look-up and the creation).
DO $$
BEGIN
  PERFORM 1 FROM pg_roles WHERE rolname = 'directoryusers';
  IF NOT FOUND THEN
    BEGIN
      CREATE ROLE directoryusers NOLOGIN NOSUPERUSER INHERIT NOCREATEDB NOCREATEROLE NOREPLICATION;
    EXCEPTION WHEN duplicate_object OR unique_violation THEN
      NULL;
    END;
  END IF;
END
$$;

DROP SCHEMA IF EXISTS "ProxyAdministration" CASCADE;
CREATE SCHEMA "ProxyAdministration";
REVOKE ALL ON SCHEMA "ProxyAdministration" FROM public;

DROP FUNCTION IF EXISTS "ProxyAdministration".triggerSourcesProcedure() CASCADE;
CREATE FUNCTION "ProxyAdministration".triggerSourcesProcedure() RETURNS trigger AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    NOTIFY "ProxyDbChangeChannel", 'I_Src';
  ELSIF TG_OP = 'DELETE' THEN
    NOTIFY "ProxyDbChangeChannel", 'D_Src';
  ELSIF TG_OP = 'UPDATE' THEN
    NOTIFY "ProxyDbChangeChannel", 'U_Src';
  END IF;
  RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP FUNCTION IF EXISTS "ProxyAdministration".getProxyRole();
CREATE FUNCTION "ProxyAdministration".getProxyRole()
  RETURNS TABLE (rIsGenerator BOOLEAN, rIsStatic BOOLEAN, rIsSerivanth BOOLEAN) AS $$
DECLARE
  lProxyRole int4;
BEGIN
  SELECT proxyrole INTO lProxyRole FROM "ProxyAdministration"."ProxyType" LIMIT 1;
  IF lProxyRole = 6 THEN
    rIsGenerator := true;  rIsStatic := true;  rIsSerivanth := false;
  ELSIF lProxyRole = 1 THEN
    rIsGenerator := false; rIsStatic := false; rIsSerivanth := false;
  ELSIF lProxyRole = 2 THEN
    rIsGenerator := false; rIsStatic := true;  rIsSerivanth := false;
  ELSIF lProxyRole = 10 THEN
    rIsGenerator := false; rIsStatic := true;  rIsSerivanth := true;
  ELSE
    -- Also reached with no row at all (lProxyRole stays NULL).
    RAISE EXCEPTION 'Role inconsitency';
  END IF;
  RETURN NEXT;
END;
$$ LANGUAGE plpgsql;

CREATE TABLE "ProxyAdministration"."CouchDbs" (
  dbname TEXT NOT NULL CHECK (length(dbname) > 0) PRIMARY KEY,
  projectid TEXT NOT NULL CHECK (length(projectid) > 0),
  isassetdb BOOLEAN NOT NULL DEFAULT FALSE,
  isdbavailable BOOLEAN NOT NULL DEFAULT FALSE,
  isindexavailable BOOLEAN NOT NULL DEFAULT FALSE,
  UNIQUE (projectid, isassetdb)
);

CREATE TABLE "ProxyAdministration"."ProxyType" (
  proxyrole int4 NOT NULL DEFAULT 0
);

DO $$
DECLARE
  lIsGeneratorRole BOOLEAN;
  lIsStaticRole BOOLEAN;
  lIsSerivanthRole BOOLEAN;
  lProxyRole int4;
BEGIN
  lIsGeneratorRole := %1;
  lIsStaticRole := %2;
  lIsSerivanthRole := %3;

  IF (lIsGeneratorRole AND NOT lIsStaticRole)
     OR (lIsSerivanthRole AND (NOT lIsStaticRole OR lIsGeneratorRole)) THEN
    RAISE EXCEPTION 'Role inconsitency';
  END IF;

  IF lIsSerivanthRole THEN
    lProxyRole := 10;
  ELSIF lIsGeneratorRole THEN
    lProxyRole := 6;
  ELSIF lIsStaticRole THEN
    lProxyRole := 2;
  ELSE
    lProxyRole := 1;
  END IF;
  DELETE FROM "ProxyAdministration"."ProxyType";
  INSERT INTO "ProxyAdministration"."ProxyType" (proxyrole) VALUES (lProxyRole);

  IF NOT lIsSerivanthRole THEN
    CREATE TABLE "ProxyAdministration"."Events" (
      eventid BIGSERIAL NOT NULL PRIMARY KEY,
      eventdata TEXT NOT NULL
    );
    CREATE RULE "Events_insert" AS ON INSERT TO "ProxyAdministration"."Events"
      DO NOTIFY "ProxyDbChangeChannel", 'I_Evt';
  END IF;

  CREATE TABLE "ProxyAdministration"."Settings" (
    propname TEXT NOT NULL PRIMARY KEY,
    propvalue TEXT NOT NULL
  );

  IF NOT lIsSerivanthRole THEN
    CREATE TABLE "ProxyAdministration"."Sources" (
      directoryid TEXT NOT NULL,
      url TEXT NOT NULL,
      pgport int4 NOT NULL,
      pglogin TEXT NOT NULL,
      pgpwdciphered BYTEA NOT NULL,
      projectid TEXT NOT NULL,
      validuntil timestamp NOT NULL,
      couchport int4 NOT NULL DEFAULT 0,
      httpport int4 NOT NULL DEFAULT 0,
      elasticsearchport int4 NOT NULL DEFAULT 0,
      fileserverpath TEXT NOT NULL DEFAULT '/',
      couchserverpath TEXT NOT NULL DEFAULT '/',
      elasticsearchserverpath TEXT NOT NULL DEFAULT '/',
      isassetandprojectdb BOOLEAN NOT NULL DEFAULT FALSE,
      issourcevalid BOOLEAN NOT NULL DEFAULT FALSE,
      UNIQUE (directoryid, url, pgport, projectid)
    );
    -- issourcevalid (the proxy's own verdict), validuntil (moved forward often by
    -- the Directory), the Elasticsearch port, the paths and isassetandprojectdb do
    -- not make a source change worth announcing.
    DROP TRIGGER IF EXISTS "Sources" ON "ProxyAdministration"."Sources";
    CREATE TRIGGER "Sources"
      AFTER INSERT OR DELETE
         OR UPDATE OF directoryid, url, pgport, couchport, httpport, pglogin, pgpwdciphered, projectid
      ON "ProxyAdministration"."Sources"
      FOR EACH ROW EXECUTE PROCEDURE "ProxyAdministration".triggerSourcesProcedure();

    CREATE TABLE "ProxyAdministration"."ReplicationLink" (
      replicationid TEXT NOT NULL CHECK (length(replicationid) > 0) PRIMARY KEY,
      couchdbname TEXT NOT NULL CHECK (length(couchdbname) > 0),
      projectid TEXT NOT NULL CHECK (length(projectid) > 0),
      urlciphered BYTEA NOT NULL CHECK (length(urlciphered) > 0),
      sourcedescriptor TEXT NOT NULL CHECK (length(sourcedescriptor) > 0),
      replicationerror TEXT NOT NULL DEFAULT '',
      ispull BOOLEAN NOT NULL,
      isassetdb BOOLEAN NOT NULL,
      isdocavailable BOOLEAN NOT NULL DEFAULT FALSE,
      UNIQUE (sourcedescriptor, couchdbname, ispull)
    );

    CREATE TABLE "ProxyAdministration"."Builds" (
      dbnameorbuildid TEXT NOT NULL PRIMARY KEY,
      projectid TEXT NOT NULL DEFAULT '',
      builddbcommentzip bytea NOT NULL DEFAULT ''::bytea,
      errorlog text NOT NULL DEFAULT ''::text,
      status INTEGER NOT NULL DEFAULT 0,
      statusinfo TEXT NOT NULL DEFAULT '',
      statustimestamp timestamp NOT NULL DEFAULT now(),
      sourcedescriptor TEXT NOT NULL DEFAULT '',
      packstatus INTEGER NOT NULL DEFAULT 0
    );
  ELSE
    CREATE TABLE "ProxyAdministration"."Builds" (
      dbnameorbuildid TEXT NOT NULL PRIMARY KEY,
      projectid TEXT NOT NULL DEFAULT '',
      builddbcommentzip bytea NOT NULL DEFAULT ''::bytea,
      errorlog text NOT NULL DEFAULT ''::text,
      status INTEGER NOT NULL DEFAULT 0,
      statusinfo TEXT NOT NULL DEFAULT '',
      statustimestamp timestamp NOT NULL DEFAULT now(),
      sourcedescriptor TEXT NOT NULL DEFAULT '',
      packstatus INTEGER NOT NULL DEFAULT 0,
      qeltype INTEGER NOT NULL DEFAULT 0,
      sourcedirectory TEXT NOT NULL DEFAULT ''
    );

    -- The build column may be NULL: such a row names no build.
    CREATE TABLE "ProxyAdministration"."BuildCredentials" (
      dbnameorbuildid TEXT REFERENCES "ProxyAdministration"."Builds" (dbnameorbuildid) ON DELETE CASCADE,
      login TEXT NOT NULL DEFAULT '',
      pwd BYTEA NOT NULL DEFAULT ''::bytea,
      exptime bigint NOT NULL DEFAULT 0,
      salt BYTEA NOT NULL DEFAULT ''::bytea,
      CONSTRAINT dblogin_unique UNIQUE (dbnameorbuildid, login)
    );
    CREATE INDEX search_idx ON "ProxyAdministration"."BuildCredentials" USING btree (dbnameorbuildid, login);

    DROP FUNCTION IF EXISTS "ProxyAdministration".add_credentials(text, text, bigint, bytea, bytea);
    CREATE FUNCTION "ProxyAdministration".add_credentials(pdbname text, pusername text,
        pendtimeinms bigint, phashedpassword bytea, psalt bytea) RETURNS void AS $credentials$
    BEGIN
      DELETE FROM "ProxyAdministration"."BuildCredentials"
        WHERE dbnameorbuildid = pdbname AND login = pusername;
      INSERT INTO "ProxyAdministration"."BuildCredentials" (dbnameorbuildid, login, exptime, pwd, salt)
        VALUES (pdbname, pusername, pendtimeinms, phashedpassword, psalt);
    END;
    $credentials$ LANGUAGE plpgsql;
  END IF;

  CREATE RULE "Builds_delete" AS ON DELETE TO "ProxyAdministration"."Builds"
    DO NOTIFY "ProxyDbChangeChannel", 'D_Bui';
  CREATE RULE "Builds_insert" AS ON INSERT TO "ProxyAdministration"."Builds"
    DO NOTIFY "ProxyDbChangeChannel", 'I_Bui';
  CREATE RULE "Builds_update" AS ON UPDATE TO "ProxyAdministration"."Builds"
    DO NOTIFY "ProxyDbChangeChannel", 'U_Bui';

  -- Only a dynamic proxy takes builds from distant sources.
  IF lIsStaticRole THEN
    ALTER TABLE "ProxyAdministration"."Builds" ADD CHECK (sourcedescriptor='');
  ELSE
    ALTER TABLE "ProxyAdministration"."Builds" ADD CHECK (sourcedescriptor!='');
  END IF;

  IF NOT lIsSerivanthRole THEN
    CREATE TABLE "ProxyAdministration"."DaemonInfo" (
      keyid INTEGER NOT NULL DEFAULT 1 PRIMARY KEY,
      starttick timestamp NOT NULL,
      lasttick timestamp NOT NULL,
      daemonprocessuuid TEXT NOT NULL,
      daemonversion TEXT NOT NULL DEFAULT '',
      elasticserverversion TEXT NOT NULL DEFAULT '',
      httpserverversion TEXT NOT NULL DEFAULT '',
      couchserverversion TEXT NOT NULL DEFAULT '',
      ishttponline BOOLEAN NOT NULL DEFAULT FALSE,
      iscouchonline BOOLEAN NOT NULL DEFAULT FALSE,
      iselasticonline BOOLEAN NOT NULL DEFAULT FALSE,
      fileserverhttpuri TEXT NOT NULL DEFAULT '/',
      couchdbhttpuri TEXT NOT NULL DEFAULT '/couchdb/',
      elastichttpuri TEXT NOT NULL DEFAULT '/elastic/',
      logerrorlevel INTEGER NOT NULL DEFAULT 0,
      CONSTRAINT "DaemonInfo_singlerow" CHECK (keyid = 1)
    );

    CREATE TABLE "ProxyAdministration"."DirectoryUrl" (
      uniquekey INTEGER NOT NULL DEFAULT 1 PRIMARY KEY,
      directoryurl TEXT NOT NULL DEFAULT '',
      proxyid BIGINT NOT NULL DEFAULT 0,
      validuntil TIMESTAMP NOT NULL DEFAULT now(),
      CONSTRAINT "DirectoryUrl_singlerow" CHECK (uniquekey = 1)
    );
    INSERT INTO "ProxyAdministration"."DirectoryUrl" (directoryurl) VALUES ('');
    -- Made after the single row, so that creating the database announces nothing.
    CREATE RULE "DirectoryUrl_change" AS ON INSERT TO "ProxyAdministration"."DirectoryUrl"
      DO NOTIFY "ProxyDbChangeChannel", 'I_Dir';
  END IF;

  IF lIsGeneratorRole THEN
    DROP SCHEMA IF EXISTS "GenerationAdministration" CASCADE;
    CREATE SCHEMA "GenerationAdministration";
    REVOKE ALL ON SCHEMA "GenerationAdministration" FROM public;

    CREATE TABLE "GenerationAdministration"."Projects" (
      projectid TEXT NOT NULL PRIMARY KEY,
      projectstatus INTEGER NOT NULL DEFAULT 0,
      statuschangetimestamp TEXT NOT NULL DEFAULT '',
      projectpropertiesb64 TEXT NOT NULL DEFAULT ''::text,
      buildpolicy TEXT NOT NULL DEFAULT ''::text,
      projectstatusjsonb64 TEXT NOT NULL DEFAULT ''::text,
      CONSTRAINT "ProjectIdLenght" CHECK (length(projectid) > 0)
    );

    CREATE TABLE "GenerationAdministration"."BuildResult" (
      entryid BIGSERIAL NOT NULL PRIMARY KEY,
      buildid TEXT NOT NULL DEFAULT '',
      projectid TEXT NOT NULL DEFAULT '',
      operationname TEXT NOT NULL DEFAULT '',
      startbuildts TEXT NOT NULL DEFAULT '',
      endbuildts TEXT NOT NULL DEFAULT '',
      buildexitcode INTEGER NOT NULL DEFAULT -1,
      errormessage TEXT NOT NULL DEFAULT '',
      ignoreflag BOOLEAN NOT NULL DEFAULT FALSE
    );
  END IF;
END
$$;
