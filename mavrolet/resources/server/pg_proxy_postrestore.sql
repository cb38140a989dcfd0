-- Build database, after the restore of its "Metadata" and "Tessaryn" schemas: the
-- functions of "Metadata", the conf store "Metadata"."Confs", the rights and the
-- build role. One text, run as one query: no transaction commands, no psql
-- meta-commands. Sections in this order: the query functions (identity cards,
-- geometries, session filters, which may name "Confs" before it exists), the conf
-- store, the conf functions and conf contexts, build properties and foreign tables,
-- rights, build role.
--
-- Every function is dropped by name and argument types and created again, so that a
-- copy that came with the dump is replaced. All are PL/pgSQL (names resolve when they
-- run) and run with their caller's rights.

-- === Conf store ======================================================================

-- A "Confs" that came with the dump does not survive: the publication fills this one.
DROP TABLE IF EXISTS "Metadata"."Confs";
CREATE TABLE "Metadata"."Confs" (
  confid text NOT NULL PRIMARY KEY,
  json text NOT NULL,
  query text NOT NULL,
  -- The leaves the conf keeps, as a range array; NULL while not computed.
  partinstancesleavesrangecache integer[],
  cachetimestamp timestamp,
  -- The empty id is kept for internal use.
  CONSTRAINT "Confs_confid_length" CHECK (length(confid) > 0)
);

-- === Conf functions ==================================================================

-- Points the unqualified "Confs" of the rest of the transaction at the selected
-- store: "Metadata", or the schema of a client session, "UserData_" + the session id
-- in its braced lower-case form. Anything else names no schema and raises. The path
-- outlives the calling function until the end of the transaction, as the callers
-- expect; the session schema belongs to the client's login, so later unqualified
-- names of that transaction may reach its objects (with the caller's rights only).
DROP FUNCTION IF EXISTS "Metadata".confs_selectschema(text);
CREATE FUNCTION "Metadata".confs_selectschema(pSchema text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF pSchema SIMILAR TO '\{[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\}' THEN
    PERFORM set_config('search_path', '"UserData_' || pSchema || '", public', true);
  ELSIF pSchema = 'Metadata' THEN
    PERFORM set_config('search_path', '"Metadata", public', true);
  ELSE
    RAISE EXCEPTION 'Sql injection detected';
  END IF;
END $$;

-- Stores a compiled conf. An unchanged row keeps its cache; a changed one is replaced
-- by a row without cache. A failure to compute the cache is not the caller's: the row
-- stays, without cache.
DROP FUNCTION IF EXISTS "Metadata".confs_createOrUpdate(text, text, text, text, boolean, boolean);
CREATE FUNCTION "Metadata".confs_createOrUpdate(pSchema text, pConfId text, pelasticquery text, pjsoncontent text,
                                                pUpdateCache boolean, pForceCacheUpdate boolean)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  stored record;
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  SELECT json, query INTO stored FROM "Confs" WHERE confid = pConfId;
  IF NOT FOUND THEN
    INSERT INTO "Confs" (confid, json, query) VALUES (pConfId, pjsoncontent, pelasticquery);
  ELSIF stored.json IS DISTINCT FROM pjsoncontent OR stored.query IS DISTINCT FROM pelasticquery THEN
    DELETE FROM "Confs" WHERE confid = pConfId;
    INSERT INTO "Confs" (confid, json, query) VALUES (pConfId, pjsoncontent, pelasticquery);
  END IF;
  IF pUpdateCache THEN
    BEGIN
      PERFORM "Metadata".confs_updateCache(pSchema, pConfId, pForceCacheUpdate);
    EXCEPTION WHEN others THEN
      NULL;
    END;
  END IF;
  RETURN true;
END $$;

DROP FUNCTION IF EXISTS "Metadata".confs_invalidate(text, text);
CREATE FUNCTION "Metadata".confs_invalidate(pSchema text, pConfId text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  UPDATE "Confs" SET cachetimestamp = NULL, partinstancesleavesrangecache = NULL WHERE confid = pConfId;
  RETURN true;
END $$;

-- The leaves a conf keeps: all leaves but those below an instance made through a link
-- whose metadata document the conf's query selects. False when there is no such conf.
DROP FUNCTION IF EXISTS "Metadata".confs_updateCache(text, text, boolean);
CREATE FUNCTION "Metadata".confs_updateCache(pSchema text, pConfId text, pForceUpdate boolean)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  confquery text;
  firstleaf integer;
  lastleaf integer;
  allleaves integer[];
  rejected integer[];
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  IF pForceUpdate IS NOT TRUE THEN
    PERFORM 1 FROM "Confs" WHERE confid = pConfId AND partinstancesleavesrangecache IS NOT NULL;
    IF FOUND THEN RETURN true; END IF;
  END IF;
  SELECT query INTO confquery FROM "Confs" WHERE confid = pConfId;
  IF NOT FOUND THEN RETURN false; END IF;

  -- A build without leaves keeps the empty set, not an interval of NULLs.
  SELECT min(instanceid), max(instanceid) INTO firstleaf, lastleaf FROM "Metadata"."PartInstancesLeaves";
  allleaves := CASE WHEN firstleaf IS NULL THEN '{}'::integer[] ELSE ARRAY[firstleaf, lastleaf] END;

  -- Instances without a leaf below them (subleafmin 0) and rows naming no link
  -- document (an empty linkname) reject nothing.
  SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin) INTO rejected
    FROM "Metadata".elasticsearchscroll e
    JOIN "Metadata"."Links" l ON l.linkname = e.docid
    JOIN "Metadata"."PartInstances" i ON i.linkid = l.linkid
   WHERE e.query = confquery AND e.doctype = 'linkmetadata' AND e.sourcefilter = 'false'
     AND length(l.linkname) > 0 AND i.subleafmin > 0;

  UPDATE "Confs"
     SET partinstancesleavesrangecache = zq_int4range_exclusion(allleaves, rejected),
         cachetimestamp = transaction_timestamp()
   WHERE confid = pConfId;
  RETURN true;
END $$;

-- === Conf contexts ===================================================================

-- === Build properties, comment and foreign tables ====================================

-- The build properties as one JSON object without blanks, in byte order of their
-- names, every value a JSON string.
DROP FUNCTION IF EXISTS "Metadata".getBuildPropertiesAsJson();
CREATE FUNCTION "Metadata".getBuildPropertiesAsJson() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  properties text;
BEGIN
  SELECT '{' || coalesce(string_agg(to_json(property_name)::text || ':' || to_json(property_value)::text, ','
                                    ORDER BY property_name COLLATE "C"), '') || '}'
    INTO properties
    FROM "Tessaryn"."BuildProperties";
  RETURN properties;
END $$;

-- Sets the build properties as the comment of this database (the build comment) and
-- returns them. The caller must own the database.
DROP FUNCTION IF EXISTS "Metadata".generateDbComment();
CREATE FUNCTION "Metadata".generateDbComment() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  comment text := "Metadata".getBuildPropertiesAsJson();
BEGIN
  EXECUTE format('COMMENT ON DATABASE %I IS %L', current_database(), comment);
  RETURN comment;
END $$;

-- The foreign tables towards the build's search index; the search server runs on the
-- machine of the database server.
DROP FUNCTION IF EXISTS "Metadata".createForeignDataWrapper(text, int2);
CREATE FUNCTION "Metadata".createForeignDataWrapper(pIndexName text, pelasticport int2)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  common text;
BEGIN
  IF pIndexName IS NULL OR length(pIndexName) = 0 THEN
    RAISE EXCEPTION 'Elasticsearch index could not be empty';
  END IF;
  common := format('address %L, port %L, indexlist %L', '127.0.0.1', pelasticport::text, pIndexName);

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearch;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearch (docid text, doccontent bytea, score real, query text,'
          ' doctype text, sourcefilter text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearch'', batchsize ''5000'', compressionlevel ''9'', fullerrormsg ''false'')';
  GRANT SELECT ON "Metadata".elasticsearch TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchscroll;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchscroll (docid text, doccontent bytea, score real,'
          ' query text, doctype text, sourcefilter text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearchscroll'', batchsize ''500'', compressionlevel ''9'','
          ' scrolltimeout ''2m'', fullerrormsg ''false'')';
  GRANT SELECT ON "Metadata".elasticsearchscroll TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchsettings;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchsettings (result text) SERVER morvantapgfdwserver'
          ' OPTIONS (' || common || ', connectortype ''elasticsearchsettings'')';
  GRANT SELECT ON "Metadata".elasticsearchsettings TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchtermagg;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchtermagg (attrname text, attrterms bytea, termcount int,'
          ' maxtermcount int, filterquery text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearchtermagg'', compressionlevel ''9'', defaultmaxtermcount ''1000'')';
  GRANT SELECT ON "Metadata".elasticsearchtermagg TO directoryusers;
  RETURN true;
END $$;

-- === Rights ==========================================================================

REVOKE ALL ON SCHEMA "Metadata" FROM public;
GRANT USAGE ON SCHEMA "Metadata" TO directoryusers;
GRANT SELECT ON ALL TABLES IN SCHEMA "Metadata" TO directoryusers;
GRANT REFERENCES (partid) ON "Metadata"."Parts" TO directoryusers;
GRANT REFERENCES (instanceid) ON "Metadata"."PartInstances" TO directoryusers;
REVOKE ALL ON SCHEMA "Tessaryn" FROM public;
GRANT USAGE ON SCHEMA "Tessaryn" TO directoryusers;
GRANT SELECT ON ALL TABLES IN SCHEMA "Tessaryn" TO directoryusers;

-- === Build role ======================================================================

-- "build_usr_" + the database name: no login of its own, CONNECT and TEMPORARY here.
-- A role left by an earlier run loses its rights on this database first, so that it
-- can be dropped and the script run again.
DO $$
DECLARE
  buildrole text := 'build_usr_' || current_database();
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = buildrole) THEN
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM %I', current_database(), buildrole);
    EXECUTE format('DROP ROLE %I', buildrole);
  END IF;
  EXECUTE format('CREATE ROLE %I NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION INHERIT', buildrole);
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), buildrole);
  EXECUTE format('GRANT TEMPORARY ON DATABASE %I TO %I', current_database(), buildrole);
END $$;
