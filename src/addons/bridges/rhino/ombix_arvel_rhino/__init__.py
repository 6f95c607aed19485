"""Ombix for Rhino 8: connects Rhino to Arvel Studio through the Ombix app
on this computer. Rhino runs the start-up loader at every start, which calls
startup.connect(); the command alias ArvelQuantities opens the quantities
page of the platform for this model."""

VERSION = "0.9.0"
