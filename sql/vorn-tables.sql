-- Tables of the gateway's SQL database (the database the general key
-- DBPROFILE names), at schema version 47, and the schema row of a new
-- database.
--
-- Every table is created only when it does not exist yet, so this file also
-- adds the tables an older database lacks before `vornd --upgradedb` brings
-- the existing ones up to date. It records version 47 only in a database
-- that held none of these tables before: an older one keeps its recorded
-- version (or its lack of one) for the upgrade. Loading it again changes
-- nothing. The connector event log and the PDU log have files of their own
-- (connectorlog.sql, pdulog.sql); the files load in any order. A table
-- prefix (TABLE_PREFIX) is not applied here: edit the names, those in the
-- list below included, when the configuration sets one.
--
-- The configuration tables (cfg_*) hold the database-stored configuration
-- (general key DBCONFIG). Their `updated` column changes with every edit, so
-- the daemon's change detection sees it; the daemon also compares the whole
-- export, so deletions and hand-written timestamps are seen as well.
--
-- The route log (routelog, messageoption, messagebody) and the phonebooks
-- (pb, pbentry) carry every column the daemon writes; the ALTERs after them
-- add the columns an older version-47 database lacks.

SET NAMES utf8mb4;

-- Taken before anything is created: a new database is one without any of
-- the tables below.
SET @vorn_new_database = (
  SELECT COUNT(*) = 0 FROM information_schema.tables
  WHERE table_schema = DATABASE()
    AND table_name IN ('vornsystem', 'cfg_connectors', 'cfg_connectoroptions', 'cfg_plugins',
                       'cfg_satpools', 'cfg_general', 'vornuser', 'vornuseraccess',
                       'messagebody', 'messageoption', 'routelog', 'pb', 'pbentry',
                       'monthlysummary'));

CREATE TABLE IF NOT EXISTS vornsystem (
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  UNIQUE INDEX idx_vornsystem_keyname (keyname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cfg_connectors (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  connector_order INTEGER NOT NULL DEFAULT 0,
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note TEXT,
  UNIQUE INDEX idx_cfg_connectors_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cfg_connectoroptions (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  connectorid INTEGER NOT NULL,
  keyorder INTEGER NOT NULL DEFAULT 0,
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(4096),
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note TEXT,
  INDEX idx_cfg_connectoroptions_connectorid (connectorid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cfg_plugins (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  instances INTEGER NOT NULL DEFAULT 1,
  `offset` INTEGER NOT NULL DEFAULT 0,
  library VARCHAR(255),
  config VARCHAR(4096),
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  disabled TINYINT DEFAULT 0 NOT NULL,
  dbprofile VARCHAR(64),
  note TEXT,
  UNIQUE INDEX idx_cfg_plugins_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cfg_satpools (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  threaded TINYINT DEFAULT 0,
  quoted_reply TINYINT DEFAULT 0,
  ignore_destaddr TINYINT DEFAULT 0,
  random TINYINT DEFAULT 0,
  expire INTEGER DEFAULT 0,
  addressrange VARCHAR(255),
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note TEXT,
  softfail TINYINT DEFAULT 0,
  UNIQUE INDEX idx_cfg_satpools_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS cfg_general (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(4096),
  keyorder INTEGER NOT NULL DEFAULT 0,
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vornuser (
  userid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  parent_id INTEGER(11),
  username VARCHAR(20) NOT NULL,
  password VARCHAR(20),
  md5password CHAR(32),
  route VARCHAR(80),
  routedlr VARCHAR(80),
  routing VARCHAR(255),
  clientconfig VARCHAR(255),
  satpoolcreate VARCHAR(80),
  routesat VARCHAR(80),
  created DATETIME,
  company VARCHAR(64),
  phone VARCHAR(80),
  forcesourceaddr VARCHAR(64),
  extra1 VARCHAR(255),
  extra2 VARCHAR(255),
  extra3 VARCHAR(255),
  extra4 VARCHAR(255),
  extra5 VARCHAR(255),
  extra6 VARCHAR(255),
  extra7 VARCHAR(255),
  extra8 VARCHAR(255),
  extra9 VARCHAR(255),
  creditssenddec INTEGER DEFAULT 0,
  charges VARCHAR(255),
  charge_balance NUMERIC(13,4),
  lastipstr VARCHAR(80),
  mode VARCHAR(64),
  cert_fingerprint VARCHAR(40),
  min_vp INTEGER,
  max_vp INTEGER,
  dlr_delay DECIMAL(4,3),
  charge_balance_postpaid_limit DECIMAL(13,4),
  expires_at DATETIME,
  crypt_password VARCHAR(255),
  creditslookup INTEGER DEFAULT 0,
  valid_sources VARCHAR(255),
  throttle VARCHAR(255),
  creditssend INTEGER DEFAULT 0,
  usergroup VARCHAR(20),
  throughput INTEGER,
  maxsessions INTEGER,
  idletimeout INTEGER,
  lockeduntil DATETIME,
  failedlogins INTEGER DEFAULT 0,
  lastlogin DATETIME,
  lastfailedlogin DATETIME,
  allowpostpaid TINYINT NOT NULL DEFAULT 0,
  UNIQUE INDEX idx_vornuser_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS vornuseraccess (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid INTEGER,
  username VARCHAR(20) NOT NULL,
  connector VARCHAR(255) NOT NULL,
  ipaddress INTEGER UNSIGNED,
  ipwidth INTEGER,
  ipstr VARCHAR(80)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Per-node credit totals of a user and column (USE_VORNUSER_CREDIT): p only
-- grows by what was added, n by what was taken; the user row's balance is
-- the sum of p - n over every node (node 0 holds the balance found when the
-- rows were first made).
CREATE TABLE IF NOT EXISTS vornuser_credits (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  nodeid INTEGER NOT NULL,
  username VARCHAR(20) NOT NULL,
  colname VARCHAR(32) NOT NULL,
  p DECIMAL(30,9) NOT NULL DEFAULT 0,
  n DECIMAL(30,9) NOT NULL DEFAULT 0,
  UNIQUE INDEX idx_vornuser_credits_node (nodeid, username, colname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS messagebody (
  id BIGINT NOT NULL PRIMARY KEY,
  data MEDIUMTEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS messageoption (
  id BIGINT NOT NULL,
  optionkey INTEGER,
  data VARCHAR(4096),
  INDEX idx_messageoption_id (id),
  INDEX idx_messageoption_key (optionkey)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS routelog (
  msgid BIGINT NOT NULL,
  status INTEGER,
  sourceaddr VARCHAR(64),
  destaddr VARCHAR(64),
  inconnector VARCHAR(64),
  outconnector VARCHAR(64),
  smscid VARCHAR(64),
  reason VARCHAR(64),
  note VARCHAR(255),
  startmsecs INTEGER,
  endmsecs INTEGER,
  username VARCHAR(20),
  startsecs BIGINT,
  endsecs INTEGER,
  reasontext VARCHAR(255),
  lastdlrsecs BIGINT,
  lastdlrmsecs INTEGER,
  npdus INTEGER DEFAULT 1,
  charcode INTEGER,
  starttime DATETIME,
  endtime DATETIME,
  bufferedstatus INTEGER,
  msgtype INTEGER,
  origid INTEGER DEFAULT NULL,
  charge NUMERIC(8,4),
  charge_cost NUMERIC(8,4),
  charge_reseller NUMERIC(8,4),
  charge_price_id INTEGER NULL,
  charge_cost_price_id INTEGER NULL,
  charge_reseller_price_id INTEGER NULL,
  dlrvalue INTEGER(1),
  sourceaddrton INTEGER(1),
  sourceaddrnpi INTEGER(1),
  destaddrton INTEGER(1),
  destaddrnpi INTEGER(1),
  mcc SMALLINT,
  mnc SMALLINT,
  dlr_mcc SMALLINT,
  dlr_mnc SMALLINT,
  INDEX idx_routelog_msgid (msgid),
  INDEX idx_routelog_starttime (starttime),
  INDEX idx_routelog_username (username),
  INDEX idx_routelog_origid (origid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS pb (
  pbid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbtype INTEGER NOT NULL DEFAULT 0,
  pbname VARCHAR(64),
  username VARCHAR(20),
  INDEX idx_pb_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS pbentry (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbid INTEGER,
  company VARCHAR(64),
  name VARCHAR(64),
  destaddr CHAR(64),
  INDEX idx_pbentry_pbid (pbid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A database created at version 47 before the route log, the phonebook and
-- the user tables used these columns: add what it lacks (nothing when it has them).
ALTER TABLE messagebody ADD COLUMN IF NOT EXISTS data MEDIUMTEXT;
ALTER TABLE messageoption ADD COLUMN IF NOT EXISTS data VARCHAR(4096);
ALTER TABLE vornuseraccess
  ADD COLUMN IF NOT EXISTS userid INTEGER,
  ADD COLUMN IF NOT EXISTS username VARCHAR(20) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS connector VARCHAR(255) NOT NULL DEFAULT '*',
  ADD COLUMN IF NOT EXISTS ipaddress INTEGER UNSIGNED,
  ADD COLUMN IF NOT EXISTS ipwidth INTEGER,
  ADD COLUMN IF NOT EXISTS ipstr VARCHAR(80);
-- The user table's login, lock-out, limit and credit columns.
ALTER TABLE vornuser
  ADD COLUMN IF NOT EXISTS creditssend INTEGER DEFAULT 0,
  ADD COLUMN IF NOT EXISTS usergroup VARCHAR(20),
  ADD COLUMN IF NOT EXISTS throughput INTEGER,
  ADD COLUMN IF NOT EXISTS maxsessions INTEGER,
  ADD COLUMN IF NOT EXISTS idletimeout INTEGER,
  ADD COLUMN IF NOT EXISTS lockeduntil DATETIME,
  ADD COLUMN IF NOT EXISTS failedlogins INTEGER DEFAULT 0,
  ADD COLUMN IF NOT EXISTS lastlogin DATETIME,
  ADD COLUMN IF NOT EXISTS lastfailedlogin DATETIME,
  ADD COLUMN IF NOT EXISTS allowpostpaid TINYINT NOT NULL DEFAULT 0;
ALTER TABLE routelog
  ADD COLUMN IF NOT EXISTS status INTEGER,
  ADD COLUMN IF NOT EXISTS sourceaddr VARCHAR(64),
  ADD COLUMN IF NOT EXISTS destaddr VARCHAR(64),
  ADD COLUMN IF NOT EXISTS inconnector VARCHAR(64),
  ADD COLUMN IF NOT EXISTS outconnector VARCHAR(64),
  ADD COLUMN IF NOT EXISTS smscid VARCHAR(64),
  ADD COLUMN IF NOT EXISTS reason VARCHAR(64),
  ADD COLUMN IF NOT EXISTS note VARCHAR(255),
  ADD COLUMN IF NOT EXISTS startmsecs INTEGER,
  ADD COLUMN IF NOT EXISTS endmsecs INTEGER;
ALTER TABLE pbentry
  ADD COLUMN IF NOT EXISTS pbid INTEGER,
  ADD COLUMN IF NOT EXISTS company VARCHAR(64),
  ADD COLUMN IF NOT EXISTS name VARCHAR(64);

CREATE TABLE IF NOT EXISTS monthlysummary (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  charge NUMERIC(13,4),
  charge_cost NUMERIC(13,4)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT INTO vornsystem (keyname, value)
  SELECT 'vornschema', '47' FROM DUAL
  WHERE @vorn_new_database
    AND NOT EXISTS (SELECT 1 FROM vornsystem WHERE keyname = 'vornschema');
