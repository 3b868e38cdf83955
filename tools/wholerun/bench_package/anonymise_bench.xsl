<?xml version="1.0" encoding="UTF-8"?>
<!-- Copies a version 3 invoice with the patient masked: names, birth date, insurance number and
     address; the free-text remarks of the services may name the patient and are left out. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:v3="urn:zelvik:bench:invoice:v3">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="@*|node()">
    <xsl:copy>
      <xsl:apply-templates select="@*|node()"/>
    </xsl:copy>
  </xsl:template>
  <xsl:template match="v3:patient/v3:family_name/text() | v3:patient/v3:given_name/text()">***</xsl:template>
  <xsl:template match="v3:patient/v3:birthdate/text()">1900-01-01</xsl:template>
  <xsl:template match="v3:patient/v3:ssn/text()">756.0000.0000.00</xsl:template>
  <xsl:template match="v3:patient/v3:street/text() | v3:patient/v3:city/text()">***</xsl:template>
  <xsl:template match="v3:service/@remark"/>
</xsl:stylesheet>
