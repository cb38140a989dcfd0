-- Build database, right after the restore of its dump by the restore login (marker 1,
-- a quoted literal): the objects on which the dump's own statements gave rights, one
-- row each. A dump restored without its privileges gives none; what the build's users
-- may do is granted by the post-restore script alone. Only the system's schema is on
-- the search path: the login may have made objects in the build's schemas.
SET search_path = pg_catalog, pg_temp;
SELECT pg_describe_object('pg_namespace'::regclass, n.oid, 0)
  FROM pg_namespace n JOIN pg_roles r ON r.oid = n.nspowner
 WHERE r.rolname = %1 AND n.nspacl IS NOT NULL
UNION ALL
SELECT pg_describe_object('pg_class'::regclass, c.oid, 0)
  FROM pg_class c JOIN pg_roles r ON r.oid = c.relowner
 WHERE r.rolname = %1
   AND (c.relacl IS NOT NULL OR EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attacl IS NOT NULL))
 LIMIT 10;
