-- A database from before the schema row: every table the upgrade checks, in
-- the form it had then (columns the later steps add are missing, columns and
-- indexes they drop are there).
CREATE TABLE vornsystem (
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  INDEX idx_vornsystem_keyname (keyname)
) ENGINE=InnoDB;
CREATE TABLE vornuser (
  userid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  username VARCHAR(20) NOT NULL,
  password VARCHAR(16),
  UNIQUE INDEX idx_vornuser_username (username)
) ENGINE=InnoDB;
CREATE TABLE vornuseraccess (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  userid INTEGER,
  username VARCHAR(20) NOT NULL,
  connector VARCHAR(80),
  ipaddress INTEGER UNSIGNED,
  ipwidth INTEGER
) ENGINE=InnoDB;
CREATE TABLE connectorlog (
  id INTEGER NOT NULL,
  connector VARCHAR(64),
  event INTEGER,
  reason VARCHAR(80),
  sourceaddr VARCHAR(64),
  destaddr VARCHAR(64),
  smscop INTEGER
) ENGINE=InnoDB;
CREATE TABLE messagebody (
  id INTEGER NOT NULL,
  data MEDIUMTEXT,
  INDEX idx_mbody (id)
) ENGINE=InnoDB;
CREATE TABLE messageoption (
  id INTEGER NOT NULL,
  optionkey INTEGER,
  data VARCHAR(4096)
) ENGINE=InnoDB;
CREATE TABLE routelog (
  msgid INTEGER NOT NULL,
  status INTEGER,
  sourceaddr VARCHAR(64),
  destaddr VARCHAR(64),
  inconnector VARCHAR(64),
  outconnector VARCHAR(64),
  smscid VARCHAR(64),
  reason VARCHAR(64),
  note VARCHAR(255),
  username VARCHAR(16),
  startsecs INTEGER,
  startmsecs INTEGER,
  endsecs INTEGER,
  endmsecs INTEGER,
  retcode INTEGER
) ENGINE=InnoDB;
CREATE TABLE pb (
  pbid INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbtype INTEGER NOT NULL DEFAULT 0,
  pbname VARCHAR(64),
  username VARCHAR(16)
) ENGINE=InnoDB;
CREATE TABLE pbentry (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  pbid INTEGER,
  company VARCHAR(64),
  name VARCHAR(64),
  destaddr CHAR(32)
) ENGINE=InnoDB;
CREATE TABLE monthlysummary (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY
) ENGINE=InnoDB;
CREATE TABLE pdulog (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY
) ENGINE=InnoDB;
CREATE TABLE cfg_connectors (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  connector_order INTEGER NOT NULL DEFAULT 0,
  UNIQUE INDEX idx_cfg_connectors_name (name)
) ENGINE=InnoDB;
CREATE TABLE cfg_connectoroptions (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  connectorid INTEGER NOT NULL,
  keyorder INTEGER NOT NULL DEFAULT 0,
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(4096),
  INDEX idx_cfg_connectoroptions_connectorid (connectorid)
) ENGINE=InnoDB;
CREATE TABLE cfg_general (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(4096),
  keyorder INTEGER NOT NULL DEFAULT 0
) ENGINE=InnoDB;
CREATE TABLE cfg_plugins (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  instances INTEGER NOT NULL DEFAULT 1,
  `offset` INTEGER NOT NULL DEFAULT 0,
  library VARCHAR(255),
  config VARCHAR(4096),
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE INDEX idx_cfg_plugins_name (name)
) ENGINE=InnoDB;
CREATE TABLE cfg_satpools (
  id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  threaded TINYINT DEFAULT 0,
  quoted_reply TINYINT DEFAULT 0,
  ignore_destaddr TINYINT DEFAULT 0,
  random TINYINT DEFAULT 0,
  expire INTEGER DEFAULT 0,
  addressrange VARCHAR(255),
  updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE INDEX idx_cfg_satpools_name (name)
) ENGINE=InnoDB;
