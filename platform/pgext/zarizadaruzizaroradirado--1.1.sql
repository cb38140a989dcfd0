\echo Use "CREATE EXTENSION zarizadaruzizaroradirado" to load this file. \quit

-- Sets of non-negative int4 ids in three forms (see README.md):
--   range array      int4[] {first1,last1,first2,last2,...} of closed intervals; every
--                    result is sorted, with disjoint and non-adjacent intervals.
--   mix array        int4[] where a lone id v is written v and a run a..b (a < b) is
--                    written a, -b; its byte form (zq_bytea2mix2rangearray) is the
--                    elements as 4-byte big-endian two's complement integers.
--   packed interval  int8 first << 32 | last (last as its 32 unsigned bits).
-- Aggregates over no rows give the empty set '{}', never NULL, so that "all minus
-- nothing" stays "all". Malformed input raises instead of giving a wrong set.
-- The SQL-language functions are created after the functions they call: their bodies
-- are checked at creation.

CREATE FUNCTION zq__norm(a int4[]) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  bad record;
  r int4[];
BEGIN
  IF cardinality(a) % 2 <> 0 THEN
    RAISE EXCEPTION 'range array of odd length %', cardinality(a);
  END IF;
  SELECT a[2 * i - 1] AS f, a[2 * i] AS l INTO bad
    FROM generate_series(1, cardinality(a) / 2) i
   WHERE a[2 * i - 1] IS NULL OR a[2 * i] IS NULL OR a[2 * i - 1] > a[2 * i]
   LIMIT 1;
  IF FOUND THEN
    RAISE EXCEPTION 'invalid interval [%,%] in range array', bad.f, bad.l;
  END IF;
  -- Intervals sorted by start; a new group starts where an interval begins after the
  -- end of everything before it plus one (adjacent intervals merge).
  WITH pairs AS (
    SELECT a[2 * i - 1] AS f, a[2 * i] AS l FROM generate_series(1, cardinality(a) / 2) i
  ), marked AS (
    SELECT f, l, max(l) OVER (ORDER BY f, l ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before
      FROM pairs
  ), grouped AS (
    SELECT f, l, sum(CASE WHEN before IS NULL OR f::int8 > before::int8 + 1 THEN 1 ELSE 0 END)
                   OVER (ORDER BY f, l ROWS UNBOUNDED PRECEDING) AS g
      FROM marked
  ), merged AS (
    SELECT g, min(f) AS f, max(l) AS l FROM grouped GROUP BY g
  )
  SELECT coalesce(array_agg(v ORDER BY g, k), '{}') INTO r
    FROM (SELECT g, 1 AS k, f AS v FROM merged UNION ALL SELECT g, 2, l FROM merged) ends;
  RETURN r;
END $$;

CREATE FUNCTION zq_int4range_intersection(a int4[], b int4[]) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  r int4[] := '{}';
  n int := 0;
  i int := 1;
  j int := 1;
  lo int4;
  hi int4;
BEGIN
  a := @extschema@.zq__norm(a);
  b := @extschema@.zq__norm(b);
  WHILE i < cardinality(a) AND j < cardinality(b) LOOP
    lo := greatest(a[i], b[j]);
    hi := least(a[i + 1], b[j + 1]);
    IF lo <= hi THEN
      r[n + 1] := lo;
      r[n + 2] := hi;
      n := n + 2;
    END IF;
    IF a[i + 1] < b[j + 1] THEN i := i + 2; ELSE j := j + 2; END IF;
  END LOOP;
  RETURN r;
END $$;

CREATE FUNCTION zq_int4range_exclusion(whole int4[], removed int4[]) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  r int4[] := '{}';
  n int := 0;
  i int := 1;
  j int := 1;
  cur int8;
  last int8;
BEGIN
  whole := @extschema@.zq__norm(whole);
  removed := @extschema@.zq__norm(removed);
  WHILE i < cardinality(whole) LOOP
    cur := whole[i];
    last := whole[i + 1];
    WHILE j < cardinality(removed) AND removed[j + 1] < cur LOOP
      j := j + 2;
    END LOOP;
    WHILE j < cardinality(removed) AND removed[j] <= last LOOP
      IF removed[j] > cur THEN
        r[n + 1] := cur;
        r[n + 2] := removed[j] - 1;
        n := n + 2;
      END IF;
      cur := greatest(cur, removed[j + 1]::int8 + 1);
      -- A removed interval that reaches past this one may cut the next one too.
      EXIT WHEN removed[j + 1] >= last;
      j := j + 2;
    END LOOP;
    IF cur <= last THEN
      r[n + 1] := cur;
      r[n + 2] := last;
      n := n + 2;
    END IF;
    i := i + 2;
  END LOOP;
  RETURN r;
END $$;

-- Transition functions. The aggregate hands its state to them by copy, so an
-- interval that meets or touches the last one is merged into it rather than
-- appended: ids and intervals fed in ascending order, the common case, keep the
-- state short. The final function normalises whatever remains.
CREATE FUNCTION zq__pair_sfunc(s int4[], f int4, l int4) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  n int := cardinality(s);
BEGIN
  IF f IS NULL OR l IS NULL THEN RETURN s; END IF;
  IF f > l THEN
    RAISE EXCEPTION 'invalid interval [%,%] in range array', f, l;
  END IF;
  IF n >= 2 AND f::int8 <= s[n]::int8 + 1 AND l::int8 >= s[n - 1]::int8 - 1 THEN
    s[n - 1] := least(s[n - 1], f);
    s[n] := greatest(s[n], l);
  ELSE
    s[n + 1] := f;
    s[n + 2] := l;
  END IF;
  RETURN s;
END $$;

CREATE FUNCTION zq__id_sfunc(s int4[], id int4) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  RETURN @extschema@.zq__pair_sfunc(s, id, id);
END $$;

CREATE FUNCTION zq__bounded_id_sfunc(s int4[], id int4, bound int4) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF id IS NULL THEN RETURN s; END IF;
  IF bound IS NULL OR id < 0 OR id >= bound THEN
    RAISE EXCEPTION 'id % outside the bound %', id, bound;
  END IF;
  RETURN @extschema@.zq__pair_sfunc(s, id, id);
END $$;

CREATE AGGREGATE zq_int4range_agg(int4, int4) (
  SFUNC = zq__pair_sfunc, STYPE = int4[], INITCOND = '{}', FINALFUNC = zq__norm);

CREATE FUNCTION zq_range2mix_int4(r int4[]) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  m int4[] := '{}';
  n int := 0;
  i int := 1;
BEGIN
  r := @extschema@.zq__norm(r);
  IF cardinality(r) > 0 AND r[1] < 0 THEN
    RAISE EXCEPTION 'negative id % has no mix array form', r[1];
  END IF;
  WHILE i < cardinality(r) LOOP
    m[n + 1] := r[i];
    n := n + 1;
    IF r[i + 1] > r[i] THEN
      m[n + 1] := -r[i + 1];
      n := n + 1;
    END IF;
    i := i + 2;
  END LOOP;
  RETURN m;
END $$;

CREATE FUNCTION zq_mix2range_int4(m int4[]) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  r int4[] := '{}';
  n int := 0;
  i int := 1;
BEGIN
  WHILE i <= cardinality(m) LOOP
    IF m[i] IS NULL OR m[i] < 0 THEN
      RAISE EXCEPTION 'malformed mix array at element %', i;
    END IF;
    r[n + 1] := m[i];
    IF i < cardinality(m) AND m[i + 1] < 0 THEN
      r[n + 2] := -m[i + 1];
      i := i + 2;
    ELSE
      r[n + 2] := m[i];
      i := i + 1;
    END IF;
    n := n + 2;
  END LOOP;
  RETURN @extschema@.zq__norm(r);
END $$;

CREATE FUNCTION zq__to_mix(s int4[]) RETURNS int4[] LANGUAGE sql IMMUTABLE STRICT AS
  $$ SELECT @extschema@.zq_range2mix_int4(s) $$;

CREATE AGGREGATE zq_int4tomixarray_agg(int4) (
  SFUNC = zq__id_sfunc, STYPE = int4[], INITCOND = '{}', FINALFUNC = zq__to_mix);
CREATE AGGREGATE zq_int4tomixarray_agg_optimized(int4, int4) (
  SFUNC = zq__bounded_id_sfunc, STYPE = int4[], INITCOND = '{}', FINALFUNC = zq__to_mix);
CREATE AGGREGATE zq_int4torangearray_agg_optimized(int4, int4) (
  SFUNC = zq__bounded_id_sfunc, STYPE = int4[], INITCOND = '{}', FINALFUNC = zq__norm);

CREATE FUNCTION zq_bytea2mix2rangearray(b bytea) RETURNS int4[] LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  m int4[];
BEGIN
  IF length(b) % 4 <> 0 THEN
    RAISE EXCEPTION 'mix array bytes of length % (not a multiple of 4)', length(b);
  END IF;
  SELECT coalesce(array_agg(('x' || encode(substr(b, 4 * k + 1, 4), 'hex'))::bit(32)::int4 ORDER BY k), '{}')
    INTO m FROM generate_series(0, length(b) / 4 - 1) k;
  RETURN @extschema@.zq_mix2range_int4(m);
END $$;

CREATE FUNCTION zq_count_scalar_in_range_array(r int4[]) RETURNS int4 LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT coalesce(sum(n[2 * i]::int8 - n[2 * i - 1] + 1), 0)::int4
    FROM (SELECT @extschema@.zq__norm(r) AS n) t, generate_series(1, cardinality(t.n) / 2) i
$$;

CREATE FUNCTION zq_range_pack(f int4, l int4) RETURNS int8 LANGUAGE sql IMMUTABLE STRICT AS
  $$ SELECT (f::int8 << 32) | (l::int8 & 4294967295) $$;

CREATE FUNCTION zq__pack_first(p int8) RETURNS int4 LANGUAGE sql IMMUTABLE STRICT AS
  $$ SELECT (p >> 32)::int4 $$;

CREATE FUNCTION zq__pack_last(p int8) RETURNS int4 LANGUAGE sql IMMUTABLE STRICT AS
  $$ SELECT ((p & 4294967295) - CASE WHEN (p & 2147483648) <> 0 THEN 4294967296 ELSE 0 END)::int4 $$;

-- An interval packed with its first id above its last is empty.
CREATE FUNCTION zq__range_has(r int4[], id int4) RETURNS boolean LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT EXISTS (SELECT 1 FROM generate_series(1, cardinality(r) / 2) i WHERE id BETWEEN r[2 * i - 1] AND r[2 * i])
$$;

CREATE FUNCTION zq__pack_has(p int8, id int4) RETURNS boolean LANGUAGE sql IMMUTABLE STRICT AS
  $$ SELECT id BETWEEN @extschema@.zq__pack_first(p) AND @extschema@.zq__pack_last(p) $$;

CREATE FUNCTION zq__pack_overlaps(p int8, r int4[]) RETURNS boolean LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT EXISTS (SELECT 1 FROM generate_series(1, cardinality(r) / 2) i
                  WHERE r[2 * i - 1] <= @extschema@.zq__pack_last(p) AND @extschema@.zq__pack_first(p) <= r[2 * i]
                    AND @extschema@.zq__pack_first(p) <= @extschema@.zq__pack_last(p))
$$;

-- Left operand the set, right operand the id (or the range array the interval meets).
CREATE OPERATOR ^@> (LEFTARG = int4[], RIGHTARG = int4, FUNCTION = zq__range_has);
CREATE OPERATOR ^@> (LEFTARG = int8, RIGHTARG = int4, FUNCTION = zq__pack_has);
CREATE OPERATOR *@> (LEFTARG = int8, RIGHTARG = int4[], FUNCTION = zq__pack_overlaps);

-- Operations: 1 union, 2 intersection, 3 exclusion (the accumulated set minus the
-- operand). The first operand starts the accumulation whatever its operation; a NULL
-- operand is the empty set. Parenthesis groups are not evaluated: the operands combine
-- strictly in the order given, which is their meaning only when they all share one
-- group, so an operand in another group than the first raises instead of giving
-- another set. The state carries the first operand's group for that check.
CREATE TYPE zq__op_state AS (grp int2, ids int4[]);

CREATE FUNCTION zq__op_sfunc(s @extschema@.zq__op_state, op int2, grp int2, r int4[]) RETURNS @extschema@.zq__op_state
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  r := coalesce(r, '{}');
  IF s.ids IS NULL THEN RETURN ROW(grp, @extschema@.zq__norm(r)); END IF;
  IF grp IS DISTINCT FROM s.grp THEN
    RAISE EXCEPTION 'range operation group % after group % (groups are not evaluated)', grp, s.grp;
  END IF;
  CASE op
    WHEN 1 THEN RETURN ROW(s.grp, @extschema@.zq__norm(s.ids || r));
    WHEN 2 THEN RETURN ROW(s.grp, @extschema@.zq_int4range_intersection(s.ids, r));
    WHEN 3 THEN RETURN ROW(s.grp, @extschema@.zq_int4range_exclusion(s.ids, r));
    ELSE RAISE EXCEPTION 'unknown range operation %', op;
  END CASE;
END $$;

CREATE FUNCTION zq__op_final(s @extschema@.zq__op_state) RETURNS int4[] LANGUAGE sql IMMUTABLE AS
  $$ SELECT coalesce(s.ids, '{}') $$;

CREATE AGGREGATE zq_int4range_op(int2, int2, int4[]) (
  SFUNC = zq__op_sfunc, STYPE = zq__op_state, FINALFUNC = zq__op_final);
