\echo Use "CREATE EXTENSION rurudevovu3rurudazavi" to load this file. \quit

-- A box is 24 bytes: the six float4 xmin, ymin, zmin, xmax, ymax, zmax, each as its
-- 4 IEEE 754 bytes in big-endian order (float4send). See README.md. A box is valid
-- when it has 24 bytes, finite coordinates and no minimum above its maximum. Edges
-- are inclusive: a box touching the limit box from inside lies inside it, and two
-- boxes sharing a face overlap.

-- The float4 held in bytes 4k+1..4k+4, decoded by hand (float4recv takes no bytea);
-- float8 represents every float4 exactly.
CREATE FUNCTION zq__float4_at(b bytea, k int) RETURNS float8 LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  bits int8 := ('x' || encode(substr(b, 4 * k + 1, 4), 'hex'))::bit(32)::int4::int8 & 4294967295;
  exponent int := ((bits >> 23) & 255)::int;
  mantissa int8 := bits & 8388607;
  v float8;
BEGIN
  IF exponent = 255 THEN
    v := CASE WHEN mantissa = 0 THEN 'Infinity'::float8 ELSE 'NaN'::float8 END;
  ELSIF exponent = 0 THEN
    v := mantissa * power(2::float8, -149);
  ELSE
    v := (1 + mantissa / 8388608.0::float8) * power(2::float8, exponent - 127);
  END IF;
  RETURN CASE WHEN (bits >> 31) = 1 THEN -v ELSE v END;
END $$;

CREATE FUNCTION zq_bytea2floatarray(b bytea) RETURNS float4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  a float4[];
BEGIN
  IF length(b) % 4 <> 0 THEN
    RAISE EXCEPTION 'float bytes of length % (not a multiple of 4)', length(b);
  END IF;
  SELECT coalesce(array_agg(@extschema@.zq__float4_at(b, k)::float4 ORDER BY k), '{}')
    INTO a FROM generate_series(0, length(b) / 4 - 1) k;
  RETURN a;
END $$;

CREATE FUNCTION zq_aabb(v float4[]) RETURNS bytea LANGUAGE plpgsql IMMUTABLE STRICT AS $$
BEGIN
  IF cardinality(v) <> 6 OR array_ndims(v) <> 1 OR array_position(v, NULL) IS NOT NULL THEN
    RAISE EXCEPTION 'a box needs six values, got %', v;
  END IF;
  RETURN float4send(v[1]) || float4send(v[2]) || float4send(v[3]) ||
         float4send(v[4]) || float4send(v[5]) || float4send(v[6]);
END $$;

-- The six coordinates of a box, refusing bytes of another length.
CREATE FUNCTION zq__box(b bytea) RETURNS float4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
BEGIN
  IF length(b) <> 24 THEN
    RAISE EXCEPTION 'a box has 24 bytes, got %', length(b);
  END IF;
  RETURN @extschema@.zq_bytea2floatarray(b);
END $$;

CREATE FUNCTION zq_aabb_is_valid(b bytea) RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  a float4[];
BEGIN
  IF b IS NULL OR length(b) <> 24 THEN RETURN false; END IF;
  a := @extschema@.zq_bytea2floatarray(b);
  FOR i IN 1..3 LOOP
    -- NaN sorts above every number in PostgreSQL, so it fails the upper test.
    IF NOT (a[i] > '-Infinity' AND a[i + 3] < 'Infinity' AND a[i] <= a[i + 3]) THEN
      RETURN false;
    END IF;
  END LOOP;
  RETURN true;
END $$;

CREATE FUNCTION zq_aabb_enlarge(b bytea, margin float4) RETURNS bytea LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT @extschema@.zq_aabb(ARRAY[a[1] - margin, a[2] - margin, a[3] - margin,
                                   a[4] + margin, a[5] + margin, a[6] + margin]::float4[])
    FROM (SELECT @extschema@.zq__box(b) AS a) t
$$;

CREATE FUNCTION zq__box_inside(l bytea, r bytea) RETURNS boolean LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT a[1] >= c[1] AND a[2] >= c[2] AND a[3] >= c[3] AND a[4] <= c[4] AND a[5] <= c[5] AND a[6] <= c[6]
    FROM (SELECT @extschema@.zq__box(l) AS a, @extschema@.zq__box(r) AS c) t
$$;

CREATE FUNCTION zq__box_overlap(l bytea, r bytea) RETURNS boolean LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT a[1] <= c[4] AND c[1] <= a[4] AND a[2] <= c[5] AND c[2] <= a[5] AND a[3] <= c[6] AND c[3] <= a[6]
    FROM (SELECT @extschema@.zq__box(l) AS a, @extschema@.zq__box(r) AS c) t
$$;

-- left ||@>|| right: the left box lies inside the right one.
CREATE OPERATOR ||@>|| (LEFTARG = bytea, RIGHTARG = bytea, FUNCTION = zq__box_inside);
CREATE OPERATOR ||~~|| (LEFTARG = bytea, RIGHTARG = bytea, FUNCTION = zq__box_overlap);
