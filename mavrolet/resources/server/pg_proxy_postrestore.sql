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
--
-- The dump's content was made by a login of its own, which may have put functions,
-- operators or types of its own in the build's schemas: every name this script does
-- not qualify is found in the system's schema alone.
SET search_path = pg_catalog, pg_temp;

-- === Identity cards and geometries ===================================================

-- The instance and its ancestors. An instance with leaves finds them by its leaf
-- interval (every ancestor's interval holds it, at a smaller depth), which lets the
-- planner start from the instances. An instance without a leaf below it has the
-- interval (0, 0), which says nothing about where it sits: its ancestors are found
-- through its parents instead.
DROP FUNCTION IF EXISTS "Metadata".getInstanceChain(int4);
CREATE FUNCTION "Metadata".getInstanceChain(piid int4)
RETURNS TABLE (rinstanceid integer, rparentid integer, rpartid integer, rlinkid integer, rdepth smallint,
               rstatusbitfield smallint, rsubleafmin integer, rsubleafmax integer)
LANGUAGE plpgsql AS $$
DECLARE
  lsubleafmin integer;
  lsubleafmax integer;
  ldepth smallint;
BEGIN
  SELECT i.subleafmin, i.subleafmax, i.depth INTO lsubleafmin, lsubleafmax, ldepth
    FROM "Metadata"."PartInstances" i WHERE i.instanceid = piid;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  IF lsubleafmin > 0 THEN
    RETURN QUERY
      SELECT i.instanceid, i.parentid, i.partid, i.linkid, i.depth, i.statusbitfield, i.subleafmin, i.subleafmax
        FROM "Metadata"."PartInstances" i
       WHERE i.subleafmin <= lsubleafmin AND i.subleafmax >= lsubleafmax AND i.depth <= ldepth;
  ELSE
    -- Depths fall towards the root, so a damaged parent chain cannot loop.
    RETURN QUERY
      WITH RECURSIVE chain AS (
        SELECT i.instanceid, i.parentid, i.partid, i.linkid, i.depth, i.statusbitfield, i.subleafmin, i.subleafmax
          FROM "Metadata"."PartInstances" i WHERE i.instanceid = piid
        UNION ALL
        SELECT p.instanceid, p.parentid, p.partid, p.linkid, p.depth, p.statusbitfield, p.subleafmin, p.subleafmax
          FROM "Metadata"."PartInstances" p JOIN chain c ON p.instanceid = c.parentid AND p.depth < c.depth
      )
      SELECT * FROM chain;
  END IF;
END $$;

-- The leaves below a set of instances (nodes or leaves) given as a range array of
-- their ids, as a range array.
DROP FUNCTION IF EXISTS "Metadata".getLeavesOfInstances(int4[]);
CREATE FUNCTION "Metadata".getLeavesOfInstances(pinstances int4[]) RETURNS int4[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
            FROM "Metadata"."PartInstances" i
           WHERE pinstances ^@> i.instanceid AND i.subleafmin > 0);
END $$;

-- The geometry instance ids of a set of leaves (a range array), as a mix array; the
-- leaves without geometry give the id 0. NULL leaves are no leaves.
DROP FUNCTION IF EXISTS "Metadata".getGeometryMixOfLeaves(int4[]);
CREATE FUNCTION "Metadata".getGeometryMixOfLeaves(pleaves int4[]) RETURNS int4[] LANGUAGE plpgsql AS $$
DECLARE
  lbound integer;
BEGIN
  SELECT max(l.geometryinstanceid) + 1 INTO lbound FROM "Metadata"."PartInstancesLeaves" l;
  RETURN (SELECT zq_int4tomixarray_agg_optimized(l.geometryinstanceid, lbound)
            FROM "Metadata"."PartInstancesLeaves" l
           WHERE coalesce(pleaves, '{}') ^@> l.instanceid);
END $$;

-- The part metadata documents of some parts, with every part that shares one of them.
DROP FUNCTION IF EXISTS "Metadata".getidcardsfrompartids(integer[]);
CREATE FUNCTION "Metadata".getidcardsfrompartids(ppartid integer[])
RETURNS TABLE (rpartid integer, rpartmd bytea, rpartmddocid text) LANGUAGE plpgsql AS $$
DECLARE
  ldocids text[];
BEGIN
  SELECT array_agg(DISTINCT p.docid) FILTER (WHERE length(p.docid) > 0) INTO ldocids
    FROM "Metadata"."Parts" p WHERE p.partid = ANY (ppartid);
  IF NOT EXISTS (SELECT 1 FROM "Metadata"."Parts" p WHERE p.partid = ANY (ppartid)) THEN
    RAISE EXCEPTION 'No part found for the ids %', ppartid;
  END IF;
  RETURN QUERY
    SELECT p.partid, e.doccontent, e.docid
      FROM "Metadata".elasticsearch e
      JOIN "Metadata"."Parts" p ON p.docid = e.docid
     WHERE e.doctype = 'partmetadata' AND e.docid = ANY (ldocids)
     ORDER BY p.partid;
END $$;

-- The identity card of an instance: one row per instance from the root down to it.
-- Its temporary tables belong to the caller's transaction (TEMPORARY right needed).
DROP FUNCTION IF EXISTS "Metadata".getCompleteIdCardFromPartInstanceId(integer, boolean);
CREATE FUNCTION "Metadata".getCompleteIdCardFromPartInstanceId(pinstanceid integer, pgetannotview boolean)
RETURNS TABLE (rInstanceId integer, rDepth smallint, rPartMd bytea, rLinkMd bytea, rPartMdId text, rLinkMdId text,
               rStatusBitField int2, rAnnotViewIds int4[], rAnnoViewNames text[], rAnnotsCount int4[],
               rAnnotsType int4[], rAnnotsRasters text[], rIsInstanceLeaf boolean, rAttachedDocs bytea[])
LANGUAGE plpgsql AS $$
DECLARE
  lisleaf boolean;
  lpartdocs text[];
  llinknames text[];
  lattacheddocs text[];
BEGIN
  SELECT i.subleafmin = pinstanceid AND i.subleafmax = pinstanceid INTO lisleaf
    FROM "Metadata"."PartInstances" i WHERE i.instanceid = pinstanceid;

  -- Named in pg_temp: the caller's search path may start with a session schema.
  DROP TABLE IF EXISTS pg_temp.instanceinfo;
  CREATE TEMPORARY TABLE instanceinfo ON COMMIT DROP AS
    SELECT c.rinstanceid AS instanceid, c.rpartid AS partid, c.rlinkid AS linkid, c.rdepth AS depth,
           c.rstatusbitfield AS statusbitfield, c.rsubleafmin AS subleafmin, c.rsubleafmax AS subleafmax
      FROM "Metadata".getInstanceChain(pinstanceid) c;

  DROP TABLE IF EXISTS pg_temp.allinfo;
  CREATE TEMPORARY TABLE allinfo ON COMMIT DROP AS
    SELECT i.instanceid, i.partid, i.depth, i.statusbitfield, p.docid, l.linkname, a.attacheddocname
      FROM pg_temp.instanceinfo i
      LEFT JOIN "Metadata"."Parts" p ON p.partid = i.partid
      LEFT JOIN "Metadata"."Links" l ON l.linkid = i.linkid
      LEFT JOIN "Metadata"."PartInstances2AttachedDocuments" pa ON pa.instanceid = i.instanceid
      LEFT JOIN "Metadata"."AttachedDocuments" a ON a.attacheddocid = pa.attacheddocid
     ORDER BY i.depth;

  SELECT array_agg(DISTINCT a.docid) FILTER (WHERE length(a.docid) > 0),
         array_agg(DISTINCT a.linkname) FILTER (WHERE length(a.linkname) > 0),
         array_agg(DISTINCT a.attacheddocname) FILTER (WHERE length(a.attacheddocname) > 0)
    INTO lpartdocs, llinknames, lattacheddocs
    FROM pg_temp.allinfo a;

  RETURN QUERY
    WITH partmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'partmetadata' AND e.docid = ANY (lpartdocs)
    ), linkmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'linkmetadata' AND e.docid = ANY (llinknames)
    ), attachedmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'attacheddocument' AND e.docid = ANY (lattacheddocs)
    ), perinstance AS (
      SELECT a.instanceid, a.partid, a.depth, a.statusbitfield, a.docid, a.linkname,
             coalesce(array_agg(d.doccontent ORDER BY a.attacheddocname) FILTER (WHERE d.doccontent IS NOT NULL),
                      '{}') AS attached
        FROM pg_temp.allinfo a
        LEFT JOIN attachedmd d ON d.docid = a.attacheddocname
       GROUP BY a.instanceid, a.partid, a.depth, a.statusbitfield, a.docid, a.linkname
    )
    SELECT n.instanceid, n.depth, pm.doccontent, lm.doccontent, n.docid, n.linkname, n.statusbitfield,
           v.viewids, v.viewnames, v.counts, v.types, v.rasters, lisleaf, n.attached
      FROM perinstance n
      LEFT JOIN partmd pm ON pm.docid = n.docid
      LEFT JOIN linkmd lm ON lm.docid = n.linkname
      -- Arrays of arrays cannot be gathered: each raster list goes as its text.
      LEFT JOIN LATERAL (
        SELECT array_agg(av.annotationviewid ORDER BY av.annotationviewid) AS viewids,
               array_agg(av.viewname ORDER BY av.annotationviewid) AS viewnames,
               array_agg(av.annotationcount ORDER BY av.annotationviewid) AS counts,
               array_agg(vt.typeid ORDER BY av.annotationviewid) AS types,
               array_agg(av.usedrasters::text ORDER BY av.annotationviewid) AS rasters
          FROM "Metadata"."AnnotationDoc2Part" ad
          LEFT JOIN "Metadata"."AnnotationViews" av ON av.annotationdocid = ad.annotationdocid
          LEFT JOIN "Metadata"."AnnotationViewTypes" vt ON vt.typeid = av.typeid
         WHERE pgetannotview AND (n.statusbitfield & 256) <> 0 AND ad.partid = n.partid
      ) v ON true
     ORDER BY n.depth;
END $$;

-- The identity cards of several instances, in the order of the list, each row led by
-- the id it belongs to.
DROP FUNCTION IF EXISTS "Metadata".getCompleteIdCardFromPartInstanceIds(integer[], boolean);
CREATE FUNCTION "Metadata".getCompleteIdCardFromPartInstanceIds(pinstanceid integer[], pgetannotview boolean)
RETURNS TABLE (rInstanceGrpId integer, rInstanceId integer, rDepth smallint, rPartMd bytea, rLinkMd bytea,
               rPartMdId text, rLinkMdId text, rStatusBitField int2, rAnnotViewIds int4[], rAnnoViewNames text[],
               rAnnotsCount int4[], rAnnotsType int4[], rAnnotsRasters text[], rIsInstanceLeaf boolean,
               rAttachedDocs bytea[])
LANGUAGE plpgsql AS $$
DECLARE
  lid integer;
BEGIN
  FOREACH lid IN ARRAY coalesce(pinstanceid, '{}') LOOP
    RETURN QUERY SELECT lid, c.* FROM "Metadata".getCompleteIdCardFromPartInstanceId(lid, pgetannotview) c;
  END LOOP;
END $$;

-- The geometry instance ids below every instance of a part, as a mix array.
DROP FUNCTION IF EXISTS "Metadata".getGeometryInstanceIdsMixArrayFromPartId(integer);
CREATE FUNCTION "Metadata".getGeometryInstanceIdsMixArrayFromPartId(pPartId integer) RETURNS integer[]
LANGUAGE plpgsql AS $$
BEGIN
  RETURN "Metadata".getGeometryMixOfLeaves(
    (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
       FROM "Metadata"."PartInstances" i WHERE i.partid = pPartId AND i.subleafmin > 0));
END $$;

-- The geometry instance ids below a set of instances given as a mix array of their ids.
DROP FUNCTION IF EXISTS "Metadata".getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray(integer[]);
CREATE FUNCTION "Metadata".getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray(pPartInstanceIds integer[])
RETURNS integer[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN "Metadata".getGeometryMixOfLeaves("Metadata".getLeavesOfInstances(zq_mix2range_int4(pPartInstanceIds)));
END $$;

-- The transforms from the root's child down to the instance, one per depth; a missing
-- transform row keeps its place as NULL.
DROP FUNCTION IF EXISTS "Metadata".getXFormOfInstance(int4);
CREATE FUNCTION "Metadata".getXFormOfInstance(piid int4) RETURNS bytea[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN (SELECT coalesce(array_agg(x.xform ORDER BY c.rdepth), '{}')
            FROM "Metadata".getInstanceChain(piid) c
            LEFT JOIN "Metadata"."PartInstances" parent ON parent.instanceid = c.rparentid
            LEFT JOIN "Metadata"."PartsChildsXform" x ON x.partid = parent.partid AND x.linkid = c.rlinkid
           WHERE c.rdepth > 0);
END $$;

-- === Session filters, solvers and visibility contexts ================================
--
-- A client session keeps its filters, solvers and contexts in the schema
-- "UserData_" + its session id, which the client's login role owns. Entering a session
-- makes that schema, then public, the search path of the rest of the caller's
-- transaction, so that the unqualified "Filters", "Solvers", "VisibilityCtx",
-- "ConfCtx", "Confs" and "SequenceObjectId" name the session's objects; objects of
-- "Metadata" are always named with their schema. For the client-facing servers: the
-- path outlives the call until the end of the transaction, and the schema belongs to
-- the client, so unqualified names used later in that transaction may reach objects
-- the client made there. Everything runs with the caller's rights, so this gives the
-- client nothing it could not do itself; qualify names after such a call.
--
-- Cache times are taken from the wall clock, not the transaction start: two
-- computations in one transaction must not look alike to the caches built on them.

-- Refuses any session id but the braced lower-case form before it reaches a name.
DROP FUNCTION IF EXISTS "Metadata".enterSession(text);
CREATE FUNCTION "Metadata".enterSession(sessionid text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF sessionid SIMILAR TO '\{[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\}' THEN
    PERFORM set_config('search_path', '"UserData_' || sessionid || '", public', true);
  ELSE
    RAISE EXCEPTION 'Sql injection detected';
  END IF;
END $$;

-- A filter function is a function of "Metadata" named "filters_" and lower-case
-- letters or digits, taking one bytea array and giving a range array. Raises
-- otherwise, before the name is used anywhere.
DROP FUNCTION IF EXISTS "Metadata".checkFilterFunction(text);
CREATE FUNCTION "Metadata".checkFilterFunction(pfunctionname text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF pfunctionname IS NULL OR pfunctionname !~ '^filters_[a-z0-9]+$' THEN
    RAISE EXCEPTION 'Sql injection detected';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_proc p
                  WHERE p.pronamespace = '"Metadata"'::regnamespace AND p.proname = pfunctionname
                    AND p.pronargs = 1 AND p.proargtypes[0] = 'bytea[]'::regtype
                    AND p.prorettype = 'int4[]'::regtype) THEN
    RAISE EXCEPTION 'Fail to find function %', quote_literal(pfunctionname);
  END IF;
END $$;

-- The parts with an instance whose leaves meet a set of leaves, as a range array.
DROP FUNCTION IF EXISTS "Metadata".getPartsOfLeaves(int4[]);
CREATE FUNCTION "Metadata".getPartsOfLeaves(pleaves int4[]) RETURNS int4[] LANGUAGE plpgsql AS $$
DECLARE
  lbound integer;
BEGIN
  SELECT max(p.partid) + 1 INTO lbound FROM "Metadata"."Parts" p;
  RETURN (SELECT zq_int4torangearray_agg_optimized(i.partid, lbound)
            FROM "Metadata"."PartInstances" i
           WHERE i.subleafmin > 0 AND zq_range_pack(i.subleafmin, i.subleafmax) *@> coalesce(pleaves, '{}'));
END $$;

-- Search:

-- The parts whose metadata the query selects, kept to a context, in the search
-- server's order, then one row with the geometry ids of all of them.
DROP FUNCTION IF EXISTS "Metadata".searchInMetadata(text, text, text, integer, int8, int8, boolean);
CREATE FUNCTION "Metadata".searchInMetadata(sessionid text, pelasticsearchquery text, pelasticsourcefilter text,
                                            limitcount integer, visibilityctxid int8, confctxid int8,
                                            plimitresultstovisibilityctx boolean)
RETURNS TABLE (rpartid int4, rpartnumber text, rscore real, rdoccontent bytea, rinvisibilityctx boolean,
               rallgeomidsmixarray int4[])
LANGUAGE plpgsql AS $$
DECLARE
  lvisibleparts int4[];
  lvisibleleaves int4[];
  lkeptparts int4[];
  lkeptleaves int4[];
  lhits refcursor;
  lhit record;
  lpart int4;
  lkept integer := 0;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  SELECT v.partrangecache, v.partinstancesleavesrangecache INTO lvisibleparts, lvisibleleaves
    FROM "VisibilityCtx" v WHERE v.ctxid = visibilityctxid;
  IF lvisibleparts IS NULL THEN
    RAISE EXCEPTION 'Need a valid filter context';
  END IF;
  IF plimitresultstovisibilityctx THEN
    lkeptparts := lvisibleparts;
    lkeptleaves := lvisibleleaves;
  ELSE
    SELECT c.partrangecache, c.partinstancesleavesrangecache INTO lkeptparts, lkeptleaves
      FROM "ConfCtx" c WHERE c.ctxid = confctxid;
    IF lkeptparts IS NULL THEN
      RAISE EXCEPTION 'Need a valid conf context';
    END IF;
  END IF;

  -- A cursor of its own, not a join with "Parts", which would lose the hits' order.
  OPEN lhits FOR
    SELECT e.docid, e.score, e.doccontent FROM "Metadata".elasticsearchscroll e
     WHERE e.query = pelasticsearchquery AND e.doctype = 'partmetadata' AND e.sourcefilter = pelasticsourcefilter;
  LOOP
    FETCH lhits INTO lhit;
    EXIT WHEN NOT FOUND;
    SELECT min(p.partid) INTO lpart FROM "Metadata"."Parts" p WHERE p.docid = lhit.docid;
    CONTINUE WHEN lpart IS NULL;
    rinvisibilityctx := lvisibleparts ^@> lpart;
    IF (plimitresultstovisibilityctx AND rinvisibilityctx) OR (NOT plimitresultstovisibilityctx AND lkeptparts ^@> lpart) THEN
      rpartid := lpart;
      rpartnumber := lhit.docid;
      rscore := lhit.score;
      rdoccontent := lhit.doccontent;
      rallgeomidsmixarray := NULL;
      RETURN NEXT;
      lkept := lkept + 1;
      EXIT WHEN limitcount > 0 AND lkept >= limitcount;
    END IF;
  END LOOP;
  CLOSE lhits;

  -- The summary covers every hit, not only those returned above.
  rpartid := NULL;
  rpartnumber := NULL;
  rscore := NULL;
  rdoccontent := NULL;
  rinvisibilityctx := NULL;
  rallgeomidsmixarray := "Metadata".getGeometryMixOfLeaves(zq_int4range_intersection(
    (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
       FROM "Metadata".elasticsearchscroll e
       JOIN "Metadata"."Parts" p ON p.docid = e.docid
       JOIN "Metadata"."PartInstances" i ON i.partid = p.partid
      WHERE e.query = pelasticsearchquery AND e.doctype = 'partmetadata'
        AND lkeptparts ^@> p.partid AND i.subleafmin > 0),
    coalesce(lkeptleaves, '{}')));
  RETURN NEXT;
END $$;

-- Every instance of some parts with the geometry ids (0 left out) of its leaves in a
-- context: the visibility context when one is given, else the conf context.
DROP FUNCTION IF EXISTS "Metadata".getInstancesOfParts(text, int4[], int8, int8);
CREATE FUNCTION "Metadata".getInstancesOfParts(sessionid text, ppartids int4[], pvisibilityctx int8, pconfctx int8)
RETURNS TABLE (rpartid int4, rinstanceid int4, rgeomids int4[]) LANGUAGE plpgsql AS $$
DECLARE
  lleaves int4[];
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  IF pvisibilityctx > 0 THEN
    SELECT v.partinstancesleavesrangecache INTO lleaves FROM "VisibilityCtx" v WHERE v.ctxid = pvisibilityctx;
    IF lleaves IS NULL THEN
      RAISE EXCEPTION 'invalid filter ctx content';
    END IF;
  ELSIF pconfctx > 0 THEN
    SELECT c.partinstancesleavesrangecache INTO lleaves FROM "ConfCtx" c WHERE c.ctxid = pconfctx;
    IF lleaves IS NULL THEN
      RAISE EXCEPTION 'invalid conf ctx content';
    END IF;
  ELSE
    RAISE EXCEPTION 'need visibilityctx or confctx';
  END IF;
  RETURN QUERY
    SELECT i.partid, i.instanceid,
           (SELECT zq_int4tomixarray_agg(l.geometryinstanceid)
              FROM "Metadata"."PartInstancesLeaves" l
             WHERE l.instanceid BETWEEN i.subleafmin AND i.subleafmax AND l.geometryinstanceid <> 0
               AND lleaves ^@> l.instanceid)
      FROM "Metadata"."PartInstances" i
     WHERE i.partid = ANY (ppartids)
     ORDER BY i.partid, i.instanceid;
END $$;

-- Filters, solvers and visibility contexts:

-- Once per session schema: one sequence numbers every object of the session.
DROP FUNCTION IF EXISTS "Metadata".filters_inittable(text);
CREATE FUNCTION "Metadata".filters_inittable(sessionid text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  CREATE SEQUENCE "SequenceObjectId" INCREMENT BY 1 MINVALUE 1 MAXVALUE 9223372036854775807 START WITH 1 CACHE 1;
  CREATE TABLE "Filters" (
    filterid int8 NOT NULL PRIMARY KEY,
    functionname text NOT NULL,
    functionparameters bytea[] DEFAULT NULL,
    invertresult boolean DEFAULT false,
    functionresultcache int4[] DEFAULT NULL,
    partinstancesleavesrangecache int4[] DEFAULT NULL,
    cachetimestamp timestamp,
    updatetime interval
  );
  CREATE TABLE "Solvers" (
    solverid int8 NOT NULL PRIMARY KEY,
    filterlist int8[],
    oplist int2[],
    filterranklist int2[],
    parentesisgrp int2[],
    filterstimestamp timestamp[],
    confctx int8 DEFAULT NULL,
    confctxtimestamp timestamp DEFAULT NULL,
    visibilityctx int8 DEFAULT NULL,
    visibilityctxtimestamp timestamp DEFAULT NULL,
    partinstancesleavesrangecache int4[] DEFAULT NULL,
    geometryinstanceidmixarraycache int4[] DEFAULT NULL,
    hdtrlcountcache int8 DEFAULT NULL,
    cachetimestamp timestamp,
    updatetime interval
  );
  CREATE TABLE "VisibilityCtx" (
    ctxid int8 NOT NULL PRIMARY KEY,
    partinstancesleavesrangecache int4[] DEFAULT NULL,
    partrangecache int4[] DEFAULT NULL,
    cachetimestamp timestamp,
    updatetime interval
  );
  CREATE TABLE "Confs" (LIKE "Metadata"."Confs" INCLUDING ALL);
  INSERT INTO "Confs" SELECT * FROM "Metadata"."Confs";
  CREATE TABLE "ConfCtx" (
    ctxid int8 NOT NULL PRIMARY KEY,
    partinstancesleavesrangecache int4[] DEFAULT NULL,
    partrangecache int4[] DEFAULT NULL,
    geometryinstancemixcache int4[] DEFAULT NULL,
    confids text[] DEFAULT NULL,
    conftimestamps timestamp[] DEFAULT NULL,
    cachetimestamp timestamp,
    updatetime interval
  );
  RETURN true;
END $$;

DROP FUNCTION IF EXISTS "Metadata".filters_createsolver(text);
CREATE FUNCTION "Metadata".filters_createsolver(sessionid text) RETURNS int8 LANGUAGE plpgsql AS $$
DECLARE
  lid int8;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  lid := nextval('"SequenceObjectId"');
  INSERT INTO "Solvers" (solverid) VALUES (lid);
  RETURN lid;
END $$;

DROP FUNCTION IF EXISTS "Metadata".filters_createvisibilitycontext(text);
CREATE FUNCTION "Metadata".filters_createvisibilitycontext(sessionid text) RETURNS int8 LANGUAGE plpgsql AS $$
DECLARE
  lid int8;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  lid := nextval('"SequenceObjectId"');
  INSERT INTO "VisibilityCtx" (ctxid) VALUES (lid);
  PERFORM "Metadata".filters_searchcontextupdate(sessionid, lid, '{}', '{}', '{}', 0, false);
  RETURN lid;
END $$;

DROP FUNCTION IF EXISTS "Metadata".filters_createfilter(text, text);
CREATE FUNCTION "Metadata".filters_createfilter(sessionid text, functionname text) RETURNS int8 LANGUAGE plpgsql AS $$
DECLARE
  lid int8;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  PERFORM "Metadata".checkFilterFunction(functionname);
  lid := nextval('"SequenceObjectId"');
  INSERT INTO "Filters" (filterid, functionname) VALUES (lid, functionname);
  RETURN lid;
END $$;

-- Evaluates a filter when its parameters changed (or takes the result of a filter of
-- the session with the same function and parameters), and applies its inversion.
-- An evaluation that fails leaves the filter without result and comes back as text.
DROP FUNCTION IF EXISTS "Metadata".filters_update(text, int8, bytea[], boolean);
CREATE FUNCTION "Metadata".filters_update(sessionid text, pfilterid int8, pfunctionparameters bytea[], pinvert boolean)
RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  lresult text := '';
  lfilter record;
  lmustevaluate boolean;
  lstart timestamptz;
  lfunctionresult int4[];
  lcopied boolean := false;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  SELECT f.functionname, f.functionparameters, f.invertresult, f.functionresultcache INTO lfilter
    FROM "Filters" f WHERE f.filterid = pfilterid;
  IF NOT FOUND THEN
    RETURN lresult;
  END IF;
  lmustevaluate := lfilter.functionparameters IS NULL OR lfilter.functionparameters IS DISTINCT FROM pfunctionparameters;
  IF NOT lmustevaluate AND pinvert IS NOT DISTINCT FROM lfilter.invertresult THEN
    RETURN lresult;
  END IF;

  lstart := clock_timestamp();
  lfunctionresult := lfilter.functionresultcache;
  IF lmustevaluate THEN
    SELECT true, f.functionresultcache INTO lcopied, lfunctionresult
      FROM "Filters" f
     WHERE f.filterid <> pfilterid AND f.functionname = lfilter.functionname
       AND f.functionparameters IS NOT DISTINCT FROM pfunctionparameters
     LIMIT 1;
    IF NOT coalesce(lcopied, false) THEN
      BEGIN
        PERFORM "Metadata".checkFilterFunction(lfilter.functionname);
        EXECUTE format('SELECT "Metadata".%I($1)', lfilter.functionname) INTO lfunctionresult USING pfunctionparameters;
      EXCEPTION WHEN others THEN
        lresult := 'Error ' || SQLSTATE || ' (' || SQLERRM || ')';
        BEGIN
          UPDATE "Filters"
             SET functionparameters = NULL, functionresultcache = NULL, partinstancesleavesrangecache = NULL,
                 cachetimestamp = clock_timestamp()
           WHERE filterid = pfilterid;
        EXCEPTION WHEN others THEN
          NULL;
        END;
        RETURN lresult;
      END;
    END IF;
  END IF;

  UPDATE "Filters"
     SET functionresultcache = lfunctionresult,
         partinstancesleavesrangecache = CASE WHEN pinvert
           THEN zq_int4range_exclusion("Metadata".filters_allpartinstances(NULL), lfunctionresult)
           ELSE lfunctionresult END,
         functionparameters = pfunctionparameters,
         invertresult = pinvert,
         updatetime = clock_timestamp() - lstart,
         cachetimestamp = clock_timestamp()
   WHERE filterid = pfilterid;
  RETURN lresult;
END $$;

-- A filter tried on a context without being stored: its leaves as a mix array ("piid")
-- and their geometry ids ("giid").
DROP FUNCTION IF EXISTS "Metadata".filters_getfiltercontent(text, int8, int8, text, bytea[]);
CREATE FUNCTION "Metadata".filters_getfiltercontent(sessionid text, pvisibilityctxid int8, pconfctxid int8,
                                                    pfunctionname text, pfunctionparameters bytea[])
RETURNS TABLE (rids int4[], rt text) LANGUAGE plpgsql AS $$
DECLARE
  lleaves int4[];
  lcontext int4[];
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  PERFORM "Metadata".checkFilterFunction(pfunctionname);
  IF pvisibilityctxid <> 0 THEN
    SELECT v.partinstancesleavesrangecache INTO lcontext FROM "VisibilityCtx" v WHERE v.ctxid = pvisibilityctxid;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Invalid visibility context id';
    END IF;
  ELSE
    SELECT c.partinstancesleavesrangecache INTO lcontext FROM "ConfCtx" c WHERE c.ctxid = pconfctxid;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Invalid conf context id';
    END IF;
  END IF;
  EXECUTE format('SELECT "Metadata".%I($1)', pfunctionname) INTO lleaves USING pfunctionparameters;
  lleaves := zq_int4range_intersection(coalesce(lleaves, '{}'), coalesce(lcontext, '{}'));
  RETURN QUERY VALUES (zq_range2mix_int4(lleaves), 'piid'::text), ("Metadata".getGeometryMixOfLeaves(lleaves), 'giid');
END $$;

-- The filter functions: one bytea array of parameters in, a range array of leaves out.

-- Element 1: a search query (UTF-8) on the part metadata; the leaves of every instance
-- of the parts it selects.
DROP FUNCTION IF EXISTS "Metadata".filters_metadataelasticsearch(bytea[]);
CREATE FUNCTION "Metadata".filters_metadataelasticsearch(functionparameters bytea[]) RETURNS int4[]
LANGUAGE plpgsql AS $$
DECLARE
  lquery text;
BEGIN
  IF functionparameters[1] IS NULL THEN
    RETURN NULL;
  END IF;
  lquery := convert_from(functionparameters[1], 'UTF8');
  IF length(lquery) = 0 THEN
    RAISE EXCEPTION 'filters_metadataelasticsearch, empty query';
  END IF;
  RETURN (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
            FROM "Metadata".elasticsearchscroll e
            JOIN "Metadata"."Parts" p ON p.docid = e.docid
            JOIN "Metadata"."PartInstances" i ON i.partid = p.partid
           WHERE e.query = lquery AND e.doctype = 'partmetadata' AND i.subleafmin > 0);
END $$;

-- Element 1: a box; element 2: its first byte not 0 to keep the leaves whose geometry
-- lies inside the box, else those whose geometry meets it; element 3: one float4,
-- the numeric precision by which the box grows.
DROP FUNCTION IF EXISTS "Metadata".filters_3dbox(bytea[]);
CREATE FUNCTION "Metadata".filters_3dbox(functionparameters bytea[]) RETURNS int4[] LANGUAGE plpgsql AS $$
DECLARE
  lbox bytea := functionparameters[1];
  lprecision float4[];
  linside boolean;
BEGIN
  IF lbox IS NULL OR NOT zq_aabb_is_valid(lbox) THEN
    RAISE EXCEPTION 'Invalid aabb';
  END IF;
  lprecision := zq_bytea2floatarray(functionparameters[3]);
  IF coalesce(cardinality(lprecision), 0) <> 1 THEN
    RAISE EXCEPTION 'Need 1 float4 to represent numeric precision, got %', coalesce(cardinality(lprecision), 0);
  END IF;
  lbox := zq_aabb_enlarge(lbox, lprecision[1]);
  linside := CASE WHEN length(functionparameters[2]) > 0 THEN get_byte(functionparameters[2], 0) <> 0 ELSE false END;
  RETURN (SELECT zq_int4range_agg(l.instanceid, l.instanceid ORDER BY l.instanceid)
            FROM "Metadata"."PartInstancesLeaves" l
            JOIN "Tessaryn"."Geometries" g ON g.geom_id = l.geometryinstanceid
           WHERE CASE WHEN linside THEN g.aabb ||@>|| lbox ELSE g.aabb ||~~|| lbox END);
END $$;

-- Element 1: the bytes of a mix array of instance ids; the leaves below them.
DROP FUNCTION IF EXISTS "Metadata".filters_partinstanceidmixarray(bytea[]);
CREATE FUNCTION "Metadata".filters_partinstanceidmixarray(functionparameters bytea[]) RETURNS int4[]
LANGUAGE plpgsql AS $$
BEGIN
  IF functionparameters[1] IS NULL THEN
    RETURN NULL;
  END IF;
  RETURN "Metadata".getLeavesOfInstances(zq_bytea2mix2rangearray(functionparameters[1]));
END $$;

-- Every leaf: the interval of the root node. A build has one root node; with none
-- (a leaf at depth 0, or no instance) or several, no root can stand for the build and
-- the call raises instead of picking one.
DROP FUNCTION IF EXISTS "Metadata".filters_allpartinstances(bytea[]);
CREATE FUNCTION "Metadata".filters_allpartinstances(functionparameters bytea[]) RETURNS int4[]
LANGUAGE plpgsql AS $$
DECLARE
  lroots integer;
  lsubleafmin integer;
  lsubleafmax integer;
BEGIN
  SELECT count(*), min(n.subleafmin), min(n.subleafmax) INTO lroots, lsubleafmin, lsubleafmax
    FROM "Metadata"."PartInstancesNodes" n WHERE n.depth = 0;
  IF lroots <> 1 THEN
    RAISE EXCEPTION 'Need one root node, found %', lroots;
  END IF;
  RETURN CASE WHEN lsubleafmin > 0 THEN ARRAY[lsubleafmin, lsubleafmax] ELSE '{}'::int4[] END;
END $$;

-- Combines filters into a set of leaves within a context, cached until a filter, the
-- lists, the context or a time they were built from changes.
DROP FUNCTION IF EXISTS "Metadata".filters_solve(text, int8, int8[], int2[], int2[], int2[], int8, int8, boolean);
CREATE FUNCTION "Metadata".filters_solve(sessionid text, psolverid int8, pfilterlist int8[], poplist int2[],
                                         pfilterrank int2[], pparentesisgrp int2[], pconfctxid int8,
                                         pvisibilityctxid int8, preturnpartinstances boolean)
RETURNS TABLE (rgiids int4[], rpiids int4[], rtrianglecount int8) LANGUAGE plpgsql AS $$
DECLARE
  lcount integer := coalesce(cardinality(pfilterlist), 0);
  lfilterstimes timestamp[];
  lconftime timestamp;
  lvisibilitytime timestamp;
  lcontextleaves int4[];
  lsolver record;
  lstart timestamptz;
  lleaves int4[];
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  IF coalesce(cardinality(poplist), 0) <> lcount OR coalesce(cardinality(pfilterrank), 0) <> lcount
     OR coalesce(cardinality(pparentesisgrp), 0) <> lcount THEN
    RAISE EXCEPTION 'Invalid parameters input lists should have the same size';
  END IF;

  SELECT array_agg(f.cachetimestamp ORDER BY t.rank, t.n) INTO lfilterstimes
    FROM unnest(pfilterlist, pfilterrank) WITH ORDINALITY t(id, rank, n)
    LEFT JOIN "Filters" f ON f.filterid = t.id;

  IF pvisibilityctxid <> 0 THEN
    IF pconfctxid <> 0 THEN
      RAISE EXCEPTION 'Could not use conf context with visibility context';
    END IF;
    SELECT v.cachetimestamp, v.partinstancesleavesrangecache INTO lvisibilitytime, lcontextleaves
      FROM "VisibilityCtx" v WHERE v.ctxid = pvisibilityctxid;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Invalid visibility context id';
    END IF;
  ELSE
    SELECT c.cachetimestamp, c.partinstancesleavesrangecache INTO lconftime, lcontextleaves
      FROM "ConfCtx" c WHERE c.ctxid = pconfctxid;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Invalid conf context id';
    END IF;
  END IF;

  SELECT * INTO lsolver FROM "Solvers" s WHERE s.solverid = psolverid;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Invalid solver id';
  END IF;
  IF NOT (lsolver.partinstancesleavesrangecache IS NOT NULL
          AND lsolver.filterlist IS NOT DISTINCT FROM pfilterlist
          AND lsolver.oplist IS NOT DISTINCT FROM poplist
          AND lsolver.filterranklist IS NOT DISTINCT FROM pfilterrank
          AND lsolver.parentesisgrp IS NOT DISTINCT FROM pparentesisgrp
          AND lsolver.filterstimestamp IS NOT DISTINCT FROM lfilterstimes
          AND lsolver.confctx IS NOT DISTINCT FROM pconfctxid
          AND lsolver.visibilityctx IS NOT DISTINCT FROM pvisibilityctxid
          AND (pconfctxid = 0 OR lsolver.confctxtimestamp IS NOT DISTINCT FROM lconftime)
          AND (pvisibilityctxid = 0 OR lsolver.visibilityctxtimestamp IS NOT DISTINCT FROM lvisibilitytime)) THEN
    lstart := clock_timestamp();
    SELECT zq_int4range_op(t.op, t.grp, f.partinstancesleavesrangecache ORDER BY t.rank, t.n) INTO lleaves
      FROM unnest(pfilterlist, poplist, pfilterrank, pparentesisgrp) WITH ORDINALITY t(id, op, rank, grp, n)
      LEFT JOIN "Filters" f ON f.filterid = t.id;
    lleaves := zq_int4range_intersection(coalesce(lleaves, '{}'), coalesce(lcontextleaves, '{}'));
    UPDATE "Solvers"
       SET partinstancesleavesrangecache = lleaves,
           geometryinstanceidmixarraycache = "Metadata".getGeometryMixOfLeaves(lleaves),
           hdtrlcountcache = (SELECT coalesce(sum(l.hdtrlcount), 0)::int8 FROM "Metadata"."PartInstancesLeaves" l
                               WHERE lleaves ^@> l.instanceid),
           filterlist = pfilterlist, oplist = poplist, filterranklist = pfilterrank, parentesisgrp = pparentesisgrp,
           filterstimestamp = lfilterstimes,
           confctx = pconfctxid, confctxtimestamp = lconftime,
           visibilityctx = pvisibilityctxid, visibilityctxtimestamp = lvisibilitytime,
           cachetimestamp = clock_timestamp(),
           updatetime = clock_timestamp() - lstart
     WHERE solverid = psolverid;
  END IF;

  RETURN QUERY
    SELECT s.geometryinstanceidmixarraycache,
           CASE WHEN preturnpartinstances THEN zq_range2mix_int4(s.partinstancesleavesrangecache)
                ELSE ARRAY[zq_count_scalar_in_range_array(s.partinstancesleavesrangecache)] END,
           s.hdtrlcountcache
      FROM "Solvers" s WHERE s.solverid = psolverid;
END $$;

-- The visible leaves and parts of a visibility context: the listed solvers' sets
-- combined in rank order, starting from the conf context's leaves when asked to.
DROP FUNCTION IF EXISTS "Metadata".filters_searchcontextupdate(text, int8, int8[], int2[], int2[], int8, boolean);
CREATE FUNCTION "Metadata".filters_searchcontextupdate(sessionid text, pcontextid int8, psolverlist int8[],
                                                       psolveroplist int2[], psolverranklist int2[],
                                                       pConfContextId int8, pInitWithAll boolean)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  lcount integer := coalesce(cardinality(psolverlist), 0);
  lconfleaves int4[];
  lstart timestamptz := clock_timestamp();
  lleaves int4[];
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  IF coalesce(cardinality(psolveroplist), 0) <> lcount OR coalesce(cardinality(psolverranklist), 0) <> lcount THEN
    RAISE EXCEPTION 'Invalid parameters input lists should have the same size';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM "VisibilityCtx" v WHERE v.ctxid = pcontextid) THEN
    RAISE EXCEPTION 'Invalid visibility context id';
  END IF;
  IF pInitWithAll THEN
    SELECT c.partinstancesleavesrangecache INTO lconfleaves FROM "ConfCtx" c WHERE c.ctxid = pConfContextId;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'Invalid conf context id';
    END IF;
  END IF;

  SELECT zq_int4range_op(o.op, 257::int2, o.leaves ORDER BY o.rank, o.n) INTO lleaves
    FROM (SELECT 1::int2 AS op, (-32767)::int2 AS rank, 0::int8 AS n, lconfleaves AS leaves WHERE pInitWithAll
          UNION ALL
          SELECT t.op, t.rank, t.n, s.partinstancesleavesrangecache
            FROM unnest(psolverlist, psolveroplist, psolverranklist) WITH ORDINALITY t(id, op, rank, n)
            LEFT JOIN "Solvers" s ON s.solverid = t.id) o;
  lleaves := coalesce(lleaves, '{}');

  UPDATE "VisibilityCtx"
     SET partinstancesleavesrangecache = lleaves,
         partrangecache = "Metadata".getPartsOfLeaves(lleaves),
         updatetime = clock_timestamp() - lstart,
         cachetimestamp = clock_timestamp()
   WHERE ctxid = pcontextid;
  RETURN true;
END $$;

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
  IF pSchema = 'Metadata' THEN
    PERFORM set_config('search_path', '"Metadata", public', true);
  ELSE
    PERFORM "Metadata".enterSession(pSchema);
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

  -- The wall clock, not the transaction's start: conf contexts tell a recomputed cache
  -- by its stamp, also when it is computed twice in one transaction.
  UPDATE "Confs"
     SET partinstancesleavesrangecache = zq_int4range_exclusion(allleaves, rejected),
         cachetimestamp = clock_timestamp()
   WHERE confid = pConfId;
  RETURN true;
END $$;

-- === Conf contexts ===================================================================

-- A conf context of a session, computed for no conf (every leaf) at first.
DROP FUNCTION IF EXISTS "Metadata".conf_createconfcontext(text);
CREATE FUNCTION "Metadata".conf_createconfcontext(sessionid text) RETURNS int8 LANGUAGE plpgsql AS $$
DECLARE
  lid int8;
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  lid := nextval('"SequenceObjectId"');
  INSERT INTO "ConfCtx" (ctxid) VALUES (lid);
  PERFORM "Metadata".conf_contextupdate(sessionid, lid, '{}');
  RETURN lid;
END $$;

-- The leaves, parts and geometry ids the selected confs of the session keep together,
-- recomputed only when the selection or a selected conf's cache time changed.
DROP FUNCTION IF EXISTS "Metadata".conf_contextupdate(text, int8, text[]);
CREATE FUNCTION "Metadata".conf_contextupdate(sessionid text, pcontextid int8, pconfids text[])
RETURNS TABLE (rgiids int4[]) LANGUAGE plpgsql AS $$
DECLARE
  lconfid text;
  lids text[];
  ltimes timestamp[];
  lcontext record;
  lstart timestamptz;
  lfirst integer;
  llast integer;
  lleaves int4[];
BEGIN
  PERFORM "Metadata".enterSession(sessionid);
  FOR lconfid IN SELECT c.confid FROM "Confs" c WHERE c.confid = ANY (pconfids) LOOP
    PERFORM "Metadata".confs_updateCache(sessionid, lconfid, false);
  END LOOP;
  SELECT coalesce(array_agg(c.confid ORDER BY c.confid COLLATE "C"), '{}'),
         coalesce(array_agg(c.cachetimestamp ORDER BY c.confid COLLATE "C"), '{}')
    INTO lids, ltimes
    FROM "Confs" c WHERE c.confid = ANY (pconfids);

  SELECT x.confids, x.conftimestamps INTO lcontext FROM "ConfCtx" x WHERE x.ctxid = pcontextid;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Invalid conf context id';
  END IF;
  IF lcontext.confids IS DISTINCT FROM lids OR lcontext.conftimestamps IS DISTINCT FROM ltimes THEN
    lstart := clock_timestamp();
    IF cardinality(lids) = 0 THEN
      SELECT min(l.instanceid), max(l.instanceid) INTO lfirst, llast FROM "Metadata"."PartInstancesLeaves" l;
      lleaves := CASE WHEN lfirst IS NULL THEN '{}'::int4[] ELSE ARRAY[lfirst, llast] END;
    ELSE
      SELECT zq_int4range_op(1::int2, 257::int2, c.partinstancesleavesrangecache ORDER BY c.confid COLLATE "C")
        INTO lleaves FROM "Confs" c WHERE c.confid = ANY (lids);
    END IF;
    UPDATE "ConfCtx"
       SET partinstancesleavesrangecache = lleaves,
           partrangecache = "Metadata".getPartsOfLeaves(lleaves),
           geometryinstancemixcache = "Metadata".getGeometryMixOfLeaves(lleaves),
           updatetime = clock_timestamp() - lstart,
           cachetimestamp = clock_timestamp(),
           confids = lids,
           conftimestamps = ltimes
     WHERE ctxid = pcontextid;
  END IF;
  RETURN QUERY SELECT x.geometryinstancemixcache FROM "ConfCtx" x WHERE x.ctxid = pcontextid;
END $$;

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
