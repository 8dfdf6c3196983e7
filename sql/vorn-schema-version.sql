-- Records schema version 47 in a new database, after vorn-tables.sql.
-- A database that already records a version keeps it: run
-- `vornd --upgradedb` there instead.
INSERT INTO vornsystem (keyname, value)
  SELECT 'vornschema', '47' FROM DUAL
  WHERE NOT EXISTS (SELECT 1 FROM vornsystem WHERE keyname = 'vornschema');
