\echo Use "CREATE EXTENSION morvantapgfdw" to load this file. \quit

-- No handler and no validator: CREATE SERVER, CREATE FOREIGN TABLE with any options
-- and GRANT work, while reading a foreign table fails with "foreign-data wrapper
-- "morvantapgfdw" has no handler" (SQLSTATE 55000). Code that must read one is
-- tested on an ordinary table of the same name and columns in its place.
CREATE FOREIGN DATA WRAPPER morvantapgfdw;
